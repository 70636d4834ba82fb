// JSON of the index: a hand-written encoder (indexes have hundreds of
// thousands of entries and are written after every scan) and a streaming
// decoder on nlohmann-json's SAX interface, so a member's index is never held
// as text or as a document tree.

#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "share/internal.h"

namespace tavik::share::detail {

// Appends to `out` without a separator before or after the object, so a caller that writes several
// entries adds the commas itself. An entry that is not deleted and has no base comes out as
// {"path":"a.txt","size":5,"mtime":7,"hash":"..."}.
void AppendEntryJSON(std::string& out, const Entry& e) {
  out += "{\"path\":";
  AppendJSONString(out, e.path);
  out += ",\"size\":";
  out += std::to_string(e.size);
  out += ",\"mtime\":";
  out += std::to_string(e.mtime);
  out += ",\"hash\":";
  AppendJSONString(out, e.hash);
  if (e.deleted) out += ",\"deleted\":true";
  // Tests whether a base is set, not whether it has text: an empty base is still written, and so
  // stays distinct from an absent one when decoded.
  if (e.base) {
    out += ",\"base\":";
    AppendJSONString(out, *e.base);
  }
  out += '}';
}

namespace {

using json = nlohmann::json;

// Input of at most `limit` bytes from a read function, handed to the parser
// as a pair of input iterators (cheaper per character than a stream).
class LimitedInput {
 public:
  // Keeps a reference to `read`, which must outlive this object.
  LimitedInput(const ReadFn& read, int64_t limit) : read_(read), left_(limit) {}
  const Error* error() const { return err_ ? &*err_ : nullptr; }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;  // the end
    // Reads the first chunk at once, so an iterator over empty input equals the end iterator from
    // the start.
    explicit Iterator(LimitedInput* in) : in_(in) {
      if (in_ && in_->pos_ == in_->end_ && !in_->fill()) in_ = nullptr;
    }
    reference operator*() const { return in_->buf_[in_->pos_]; }
    // The position lives in the shared LimitedInput, so advancing one copy moves all copies.
    // Stepping off the last buffered byte refills the buffer, which overwrites the character a
    // reference from operator* pointed to.
    Iterator& operator++() {
      if (++in_->pos_ == in_->end_ && !in_->fill()) in_ = nullptr;
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      ++*this;
      return t;
    }
    // Compares only the input, not the position; this is enough for the parser's test against the
    // end, where in_ is null.
    bool operator==(const Iterator& o) const { return in_ == o.in_; }
    bool operator!=(const Iterator& o) const { return in_ != o.in_; }

   private:
    LimitedInput* in_ = nullptr;
  };

 private:
  // Loads the next chunk; false means the end, the limit or a read error, and only error() tells
  // the last from the others. With a limit of 100000 and full reads it asks for 65536 bytes, then
  // 34464, then stops without calling read_ again.
  bool fill() {
    pos_ = end_ = 0;
    if (left_ <= 0 || err_) return false;
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, sizeof buf_));
    auto n = read_(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_), want));
    if (!n) {
      err_ = n.error();
      return false;
    }
    if (*n == 0) return false;
    left_ -= static_cast<int64_t>(*n);
    end_ = *n;
    return true;
  }

  const ReadFn& read_;
  int64_t left_;
  std::optional<Error> err_;
  size_t pos_ = 0, end_ = 0;
  char buf_[64 * 1024];
};

// {"scannedAt": "...", "entries": [{...}, ...]}; other keys are skipped.
class IndexSax {
 public:
  IndexSax(std::string* scannedAt, const std::function<Status(Entry&&)>& each)
      : scannedAt_(scannedAt), each_(each) {}

  // The first failure found by the parser, by these checks or by each_; a callback that returns
  // false stops the parse.
  std::optional<Error> err;

  bool null() { return scalar(Kind::kNull); }
  bool boolean(bool v) {
    bool_ = v;
    return scalar(Kind::kBool);
  }
  bool number_integer(json::number_integer_t v) {
    int_ = v;
    return scalar(Kind::kInt);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    // The parser reports non-negative integers here and negative ones through number_integer.
    // 9223372036854775808 does not fit int64_t: as an entry's size it fails, under an unknown key
    // it is ignored.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (skip_ == 0 && depth_ == 3 && known(key_)) return fail("number out of range for " + key_);
      return scalar(Kind::kOther);
    }
    int_ = static_cast<int64_t>(v);
    return scalar(Kind::kInt);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::kOther); }
  bool string(json::string_t& v) {
    str_ = std::move(v);
    return scalar(Kind::kString);
  }
  bool binary(json::binary_t&) { return scalar(Kind::kOther); }
  bool key(json::string_t& k) {
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) {
    // Inside a skipped value only the nesting is counted. For an unknown key holding {"y":[1]},
    // skip_ goes 1, 2, 1, 0, and depth_ stays as it was.
    if (skip_ > 0) return ++skip_, true;
    switch (depth_) {
      case 0:
        depth_ = 1;
        return true;
      case 1:
        if (key_ == "entries") return fail("entries must be an array");
        skip_ = 1;
        return true;
      case 2:
        depth_ = 3;
        // Starts from a fresh Entry, because the previous one was moved out and keys missing from
        // this object must not inherit its values.
        cur_ = Entry{};
        return true;
      default:
        if (known(key_)) return fail("wrong type for " + key_);
        skip_ = 1;
        return true;
    }
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    if (depth_ == 3) {
      depth_ = 2;
      // The entry is handed over before the rest of the input has been parsed, so a later error
      // does not take back entries already delivered.
      auto st = each_(std::move(cur_));
      if (!st) {
        err = st.error();
        return false;
      }
      return true;
    }
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    switch (depth_) {
      case 0:
        return fail("index must be an object");
      case 1:
        if (key_ == "entries") {
          depth_ = 2;
          return true;
        }
        skip_ = 1;
        return true;
      case 2:
        return fail("entry must be an object");
      default:
        if (known(key_)) return fail("wrong type for " + key_);
        skip_ = 1;
        return true;
    }
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    // Only the entries array gets here, since other arrays are either skipped or rejected when
    // they open.
    depth_ = 1;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Keeps an error that is already set, so the parser's message cannot replace an earlier one.
    if (!err) err = Error(e.what());
    return false;
  }

 private:
  // kOther covers floats, binary values and integers too large for int64_t; no known field accepts
  // it.
  enum class Kind { kNull, kBool, kInt, kString, kOther };

  static bool known(const std::string& k) {
    return k == "path" || k == "size" || k == "mtime" || k == "hash" || k == "deleted" || k == "base";
  }
  bool fail(std::string msg) {
    err = Error("invalid index: " + msg);
    return false;
  }
  // Handles every value that is not an object or array, by where it stands. The caller has already
  // stored the value in bool_, int_ or str_, and `kind` tells which one is current.
  bool scalar(Kind kind) {
    if (skip_ > 0) return true;
    switch (depth_) {
      case 0:
        return fail("index must be an object");
      case 1:
        // A null list counts as one without entries.
        if (key_ == "entries") return kind == Kind::kNull ? true : fail("entries must be an array");
        if (key_ == "scannedAt" && kind == Kind::kString && scannedAt_) *scannedAt_ = std::move(str_);
        return true;
      case 2:
        return kind == Kind::kNull ? true : fail("entry must be an object");
      default:
        break;
    }
    // A null leaves the field as it was, the same as a missing key.
    if (kind == Kind::kNull) return true;
    if (key_ == "path" || key_ == "hash") {
      if (kind != Kind::kString) return fail("wrong type for " + key_);
      (key_ == "path" ? cur_.path : cur_.hash) = std::move(str_);
    } else if (key_ == "base") {
      if (kind != Kind::kString) return fail("wrong type for base");
      cur_.base = std::move(str_);
    } else if (key_ == "size" || key_ == "mtime") {
      // Checks the kind, not the range: 1.5 is rejected, while -5 is passed on to each_ unchanged.
      if (kind != Kind::kInt) return fail("wrong type for " + key_);
      (key_ == "size" ? cur_.size : cur_.mtime) = int_;
    } else if (key_ == "deleted") {
      if (kind != Kind::kBool) return fail("wrong type for deleted");
      cur_.deleted = bool_;
    }
    return true;
  }

  std::string* scannedAt_;
  const std::function<Status(Entry&&)>& each_;
  int depth_ = 0;  // 1: top object, 2: entries array, 3: one entry
  int skip_ = 0;   // nesting inside a value that is skipped
  std::string key_;
  Entry cur_;
  bool bool_ = false;
  int64_t int_ = 0;
  std::string str_;
};

}  // namespace

Status DecodeIndex(const ReadFn& read, int64_t limit, std::string* scannedAt,
                   const std::function<Status(Entry&&)>& each) {
  // On the heap because the object contains its 64 KiB buffer.
  auto in = std::make_unique<LimitedInput>(read, limit);
  IndexSax sax(scannedAt, each);
  bool ok = false;
  try {
    // With strict off, parsing ends at the closing brace of the top object, and text after it is
    // not checked.
    ok = json::sax_parse(LimitedInput::Iterator(in.get()), LimitedInput::Iterator(), &sax,
                         json::input_format_t::json,
                         /*strict=*/false);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  if (ok) return Ok();
  // A failed read looks like the end of input to the parser, which then reports a syntax error of
  // its own. The read error is therefore checked first, or the real cause would be hidden.
  if (const Error* e = in->error()) return Fail(*e);
  if (sax.err) return Fail(*sax.err);
  return Fail("invalid JSON");
}

Status WriteStateFile(const std::filesystem::path& path, std::string_view text) {
  // The folder must exist before the file can be written into it.
  TAVIK_TRY_WRAP(MakeDirs(path.parent_path(), 0700), "create state folder");
  TAVIK_TRY_WRAP(WriteFileAtomic(path, text, {.mode = 0600, .sync = false}), "write state");
  return Ok();
}

Result<std::string> HashStream(const Context& ctx, const ReadFn& read) {
  Sha256Hasher h;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    // Checked before every read, the first included, so a cancelled context ends the hash without
    // touching the stream again.
    TAVIK_TRY(ctx.Err());
    TAVIK_ASSIGN(size_t n, read(buf));
    // An empty stream is no error and yields the SHA-256 of zero bytes.
    if (n == 0) break;
    h.Update(std::span<const uint8_t>(buf.data(), n));
  }
  auto d = h.Final();
  return HexEncode(d);
}

}  // namespace tavik::share::detail
