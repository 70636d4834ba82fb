// E-mail: written to an outbox folder (development) or sent through an SMTP
// relay with libcurl on a background thread.
#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "coordserver/coordserver.h"

namespace tavik::coordserver {

namespace {

// The message in RFC 5322 form with CRLF line ends.
std::string Message(const Mail& m, const std::string& from, Time now) {
  // Date is built from UTC fields, which is why the zone can be the fixed text +0000. strftime
  // takes the day and month names from the C locale in force, and mail needs the English ones.
  char date[64];
  time_t t = std::chrono::system_clock::to_time_t(now);
  tm g{};
  gmtime_r(&t, &g);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &g);
  std::string text;
  // Every CR is dropped and each LF becomes CRLF, so text with either kind of line end comes out
  // the same: "a\nb" and "a\r\nb" both give "a\r\nb".
  for (char c : m.text) {
    if (c == '\n')
      text += "\r\n";
    else if (c != '\r')
      text.push_back(c);
  }
  // The subject travels as a Base64 encoded word because a header may hold only ASCII, while the
  // subject can have umlauts. The body stays raw UTF-8, hence 8bit.
  return "From: " + from + "\r\nTo: " + m.to + "\r\nSubject: =?UTF-8?B?" + Base64Encode(AsBytes(m.subject)) +
         "?=\r\nDate: " + date + "\r\nMessage-ID: <" + HexEncode(RandomBytes(12)) +
         "@tavik>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         text;
}

// "Name <a@b>" -> "<a@b>"; "a@b" -> "<a@b>".
std::string Envelope(const std::string& from) {
  auto lt = from.find('<');
  // The search for the closing bracket starts at the opening one, so a stray bracket earlier in
  // the name is ignored. Without a complete pair the whole string is wrapped.
  auto gt = from.find('>', lt == std::string::npos ? 0 : lt);
  if (lt != std::string::npos && gt != std::string::npos) return from.substr(lt, gt - lt + 1);
  return "<" + from + ">";
}

// Writes on the caller's thread and keeps nothing between mails but its settings, so Send needs no
// lock.
class Outbox final : public Mailer {
 public:
  Outbox(std::string dir, std::string from, Logger log)
      : dir_(std::move(dir)), from_(std::move(from)), log_(std::move(log)) {}

  void Send(const Mail& m) override {
    Time now = std::chrono::system_clock::now();
    std::string stamp = FormatRFC3339Nano(now);
    for (char& c : stamp)
      if (c == ':') c = '-';
    // Eight random hex digits keep two mails with the same time stamp in separate files.
    auto path = std::filesystem::path(dir_) / (stamp + "-" + HexEncode(RandomBytes(4)) + ".eml");
    // A folder that cannot be made fails the write below, with its reason.
    MakeDirs(dir_, 0777).IgnoreError();
    // Mode 0600 because the text can hold links whose token is all one needs to use them.
    auto st = WriteFileAtomic(path, Message(m, from_, now), {.mode = 0600, .sync = false});
    if (!st) {
      log_.Error("write mail to outbox", {{"err", st.error()}, {"to", m.to}});
      return;
    }
    Attrs a{{"to", m.to}, {"subject", m.subject}, {"file", path.string()}};
    for (const auto& l : m.links) a.push_back({"link", l});
    log_.Info("mail written to outbox", std::move(a));
  }

 private:
  std::string dir_, from_;
  Logger log_;
};

struct Reader {
  const std::string* data;
  size_t off = 0;
};

// libcurl calls this until it returns 0, which ends the upload. With a 100-byte message and a
// 64-byte buffer it returns 64, 36, then 0.
size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  size_t len = std::min(size * n, r->data->size() - r->off);
  std::memcpy(buf, r->data->data() + r->off, len);
  r->off += len;
  return len;
}

// Send only queues; one thread takes mails in order and does the slow SMTP work. mu_ guards queue_
// and stop_ and is not held during a delivery.
class Smtp final : public Mailer {
 public:
  Smtp(const Config& cfg, Logger log) : cfg_(cfg), log_(std::move(log)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    thread_ = std::thread([this] { loop(); });
  }
  ~Smtp() override {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Waits for a delivery in progress, which the curl timeout limits to 60 seconds. A pause
    // between tries ends at once, and mails still queued are only counted in the log.
    thread_.join();
  }

  void Send(const Mail& m) override {
    std::lock_guard l(mu_);
    if (queue_.size() >= 1000) {
      log_.Error("mail queue full, mail dropped", {{"to", m.to}});
      return;
    }
    queue_.push_back(m);
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (stop_) {
        if (!queue_.empty()) log_.Warn("mails not sent at shutdown", {{"count", int64_t(queue_.size())}});
        return;
      }
      Mail m = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked so that Send never waits for the network.
      l.unlock();
      std::string err;
      for (int attempt = 0; attempt < 3; ++attempt) {
        err = deliver(m);
        if (err.empty() || attempt == 2) break;
        std::unique_lock w(mu_);
        // Pauses 5 seconds after the first try and 10 after the second. A new mail may wake this
        // wait, but the condition looks at stop_ alone, so the pause goes on.
        if (cv_.wait_for(w, std::chrono::seconds(5 * (attempt + 1)), [&] { return stop_; })) break;
      }
      if (err.empty()) {
        log_.Info("mail sent", {{"to", m.to}, {"subject", m.subject}});
      } else {
        log_.Error("mail not sent", {{"to", m.to}, {"err", err}});
      }
      l.lock();
    }
  }

  // "" on success, else the reason.
  std::string deliver(const Mail& m) {
    CURL* c = curl_easy_init();
    if (!c) return "curl: cannot create a handle";
    std::string msg = Message(m, cfg_.mailFrom, std::chrono::system_clock::now());
    // msg, r, from and rcpt must live until curl_easy_perform returns: curl keeps only pointers to
    // the read data and the recipient list.
    Reader r{&msg};
    std::string from = Envelope(cfg_.mailFrom), to = "<" + m.to + ">";
    curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, cfg_.smtpURL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // ALL fails the delivery when the relay offers no TLS; TRY goes on in plain text.
    curl_easy_setopt(c, CURLOPT_USE_SSL, long(cfg_.smtpInsecure ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    if (!cfg_.smtpUser.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, cfg_.smtpUser.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, cfg_.smtpPassword.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &r);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(c);
    if (rc == CURLE_OK) return "";
    return errbuf[0] ? errbuf : curl_easy_strerror(rc);
  }

  const Config cfg_;
  Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Mail> queue_;
  bool stop_ = false;
  // Started in the constructor's body, when the other members already exist, since loop uses them
  // at once.
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Mailer> NewOutboxMailer(std::string dir, std::string from, Logger log) {
  return std::make_shared<Outbox>(std::move(dir), std::move(from), std::move(log));
}

std::shared_ptr<Mailer> NewSmtpMailer(const Config& cfg, Logger log) {
  return std::make_shared<Smtp>(cfg, std::move(log));
}

}  // namespace tavik::coordserver
