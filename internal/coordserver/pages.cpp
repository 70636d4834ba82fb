// The small German pages a person opens in a browser: confirm an account,
// approve a device's sign-in (with its code when asked), set a new password,
// look at an invite. Forms post back to the same address; the secret token in
// the address is what authorises them (the approval also takes the account's
// password), so no session is kept.
#include <map>

#include "base/codec.h"
#include "base/timefmt.h"
#include "coordserver/internal.h"

namespace tavik::coordserver {

namespace {

// Makes text fit for element content and for quoted attribute values. Apply it exactly once: a
// second pass would escape the ampersands of the first and show the entities to the reader.
std::string Esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The value 0 to 15 of a hex digit in either case, or -1, which FormUnescape uses to spot a broken
// escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value of a form body. A percent sign without two hex digits after it is kept
// as it stands, so "100%" stays "100%". The result is raw bytes: "%C3%BC" becomes the two UTF-8
// bytes of "ü", and nothing checks that they form valid text.
std::string FormUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. The loop's own step then passes the
      // percent sign, and the extra 2 the digits.
      out.push_back(char(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

using Form = std::map<std::string, std::string>;

// Splits at the separators first and unescapes the pieces afterwards, so an encoded "%26" or "%3D"
// inside a password does not cut it in two.
Form ParseForm(std::string_view body) {
  Form f;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    // Only the first equals sign separates, so "a=b=c" gives the value "b=c". A piece without one
    // becomes a name with an empty value.
    size_t eq = pair.find('=');
    std::string k = FormUnescape(pair.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : FormUnescape(pair.substr(eq + 1));
    // emplace leaves an existing entry alone, so the first of several equal names wins: "a=1&a=2"
    // yields 1.
    f.emplace(std::move(k), std::move(v));
  }
  return f;
}

// A missing field and an empty one look the same to the handlers.
std::string Get(const Form& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() ? "" : it->second;
}

constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;background:#f4f5f7;color:#1d2330;margin:0}"
    "main{max-width:30rem;margin:3rem auto;background:#fff;padding:2rem;border-radius:.6rem;"
    "box-shadow:0 1px 4px rgba(0,0,0,.12)}h1{font-size:1.4rem;margin-top:0}"
    "label{display:block;margin:.8rem 0 .2rem}input{width:100%;box-sizing:border-box;padding:.5rem;"
    "font-size:1rem}button{margin-top:1.2rem;padding:.6rem 1rem;font-size:1rem;margin-right:.5rem}"
    ".err{color:#a4161a;font-weight:600}.code{font-family:monospace;font-size:1.2rem}dt{color:#5b6475}";

// Sends a complete page. The title is escaped here but the body is inserted as it is, so callers
// must build it from Para, ErrorPara or Esc. Headers have to be set before WriteHeader sends them.
void Page(http::ResponseWriter& w, int status, std::string_view title, std::string_view body) {
  auto& h = w.Headers();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  // Blocks scripts, images and other loads; only the inline style block and forms posting to this
  // origin work. A page that needs anything more has to widen this policy.
  h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  h.Set("X-Frame-Options", "DENY");
  // Page addresses can carry a secret token, which the browser would otherwise pass on as the
  // referrer.
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // The style is passed as an argument, not written into the format string, because fmt would read
  // its braces as placeholders. A failed write is ignored, as the status has already gone out.
  w.Write(fmt::format("<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\">"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                      "<title>{} – Tavik</title><style>{}</style></head><body><main><h1>{}</h1>{}</main>"
                      "</body></html>",
                      Esc(title), kStyle, Esc(title), body))
      .IgnoreError();
}

// Takes plain text, not HTML: markup passed in would show up literally.
std::string Para(std::string_view text) { return "<p>" + Esc(text) + "</p>"; }
std::string ErrorPara(std::string_view text) {
  return text.empty() ? "" : "<p class=\"err\">" + Esc(text) + "</p>";
}

// The German text of an account refusal.
std::string GermanRefusal(const Refusal& r) {
  // Chosen by the code alone; status and English message are not looked at. A code without its own
  // text falls through to the general sentence at the end, so a new refusal still gives a readable
  // page.
  if (r.code == "invalid_email") return "Bitte gib eine gültige E-Mail-Adresse ein.";
  if (r.code == "invalid_credentials") return "E-Mail-Adresse oder Passwort ist falsch.";
  if (r.code == "email_not_confirmed")
    return "Deine E-Mail-Adresse ist noch nicht bestätigt. Öffne zuerst den Link aus der "
           "Bestätigungs-E-Mail.";
  if (r.code == "too_many_attempts")
    return "Zu viele Versuche. Bitte warte eine Viertelstunde und versuche es dann erneut.";
  // The number here must agree with WeakPassword and with the minlength of the reset form.
  if (r.code == "weak_password") return "Das Passwort ist zu schwach: Nimm mindestens 10 Zeichen.";
  return "Das hat nicht geklappt. Bitte versuche es später noch einmal.";
}

constexpr size_t kMaxForm = 16 * 1024;

}  // namespace

// Registers each page with the router. The lambdas up front are small helpers that the handlers
// copy, while `this` is kept as a pointer, so the Impl must outlive any request being served. The
// first registration that fails ends the method with its error.
Status Service::Impl::PageRoutes() {
  // A body that cannot be read counts as an empty form, so the handlers find every field empty and
  // answer as they do for missing input.
  auto readForm = [](http::Request& r) -> Form {
    auto body = r.ReadAll(kMaxForm);
    return body ? ParseForm(*body) : Form{};
  };
  // The cause goes to the log only; the visitor sees a general text.
  auto fail = [this](http::ResponseWriter& w, const Error& e) {
    Log().Error("page failed", {{"err", e}});
    Page(w, 500, "Fehler", Para("Das hat nicht geklappt. Bitte versuche es später noch einmal."));
  };

  TAVIK_TRY(router.Handle("GET " + prefix + "/{$}", [](http::Request&, http::ResponseWriter& w) {
    Page(w, 200, "Tavik-Dienst",
         Para("Dieser Dienst verbindet Tavik-Geräte mit ihren Konten, vermittelt Einladungen und "
              "Buddy-Paarungen über das Internet und nimmt Statusberichte entgegen. Bedient wird er aus "
              "Tavik heraus."));
  }));

  // --- account confirmation
  auto confirmForm = [](std::string_view token) {
    // The POST handler reads the token from the form and not from the address, so the hidden field
    // is required.
    return Para("Bitte bestätige deine E-Mail-Adresse, damit du dich in Tavik anmelden kannst.") +
           "<form method=\"post\"><input type=\"hidden\" name=\"token\" value=\"" + Esc(token) +
           "\"><button type=\"submit\">E-Mail-Adresse bestätigen</button></form>";
  };
  auto invalidLink = [](http::ResponseWriter& w) {
    Page(
        w, 404, "Link ungültig",
        Para("Dieser Link ist ungültig oder abgelaufen. Lege das Konto in Tavik noch einmal an oder lass dir "
             "ein neues Passwort schicken."));
  };
  // Opening the link only looks the token up and shows a button. A mail program that fetches links
  // in advance therefore confirms nothing; the POST does that.
  TAVIK_TRY(router.Handle("GET " + prefix + "/confirm", [=, this](http::Request& r, http::ResponseWriter& w) {
    std::string token = r.Query("token");
    auto a = db->TokenAccount(r.Ctx(), TokenHash(token), coorddb::kTokenConfirm, Now());
    // An unknown token is an ordinary outcome and gives the 404 page. Any other error is a failure
    // of the service and gives a logged 500.
    if (!a && a.error() != coorddb::ErrNotFound) return fail(w, a.error());
    if (!a) return invalidLink(w);
    Page(w, 200, "Konto bestätigen", confirmForm(token));
  }));
  TAVIK_TRY(router.Handle("POST " + prefix + "/confirm", [=, this](http::Request& r,
                                                                   http::ResponseWriter& w) {
    Form f = readForm(r);
    auto id = db->TakeToken(r.Ctx(), TokenHash(Get(f, "token")), coorddb::kTokenConfirm, Now());
    if (!id && id.error() != coorddb::ErrNotFound) return fail(w, id.error());
    if (!id) return invalidLink(w);
    if (auto st = db->ConfirmAccount(r.Ctx(), *id, Now()); !st) return fail(w, st.error());
    Log().Info("account confirmed", {{"account", *id}});
    Page(
        w, 200, "Konto bestätigt",
        Para("Deine E-Mail-Adresse ist bestätigt. Du kannst dich jetzt in Tavik mit deinem Konto anmelden."));
  }));

  // --- password reset
  auto resetForm = [](std::string_view token, std::string_view error) {
    // Also used to show the form again after a rejected entry, then with the error on top and the
    // token carried along. The password fields always come back empty. The browser's length check
    // is a convenience; the POST handler checks again.
    return ErrorPara(error) + "<form method=\"post\"><input type=\"hidden\" name=\"token\" value=\"" +
           Esc(token) +
           "\"><label for=\"p1\">Neues Passwort</label><input id=\"p1\" name=\"password\" type=\"password\" "
           "autocomplete=\"new-password\" required minlength=\"10\">"
           "<label for=\"p2\">Neues Passwort wiederholen</label><input id=\"p2\" name=\"password2\" "
           "type=\"password\" autocomplete=\"new-password\" required minlength=\"10\">"
           "<button type=\"submit\">Passwort ändern</button></form>";
  };
  TAVIK_TRY(router.Handle("GET " + prefix + "/reset", [=, this](http::Request& r, http::ResponseWriter& w) {
    std::string token = r.Query("token");
    auto a = db->TokenAccount(r.Ctx(), TokenHash(token), coorddb::kTokenReset, Now());
    if (!a && a.error() != coorddb::ErrNotFound) return fail(w, a.error());
    if (!a) return invalidLink(w);
    Page(w, 200, "Neues Passwort", resetForm(token, ""));
  }));
  TAVIK_TRY(router.Handle("POST " + prefix + "/reset", [=, this](http::Request& r, http::ResponseWriter& w) {
    Form f = readForm(r);
    std::string token = Get(f, "token"), pw = Get(f, "password");
    const Context& ctx = r.Ctx();
    // Looks the token up without taking it yet: the account is needed for the password check, and
    // a rejected entry must leave the token usable for the next try.
    auto id = db->TokenAccount(ctx, TokenHash(token), coorddb::kTokenReset, Now());
    if (!id && id.error() != coorddb::ErrNotFound) return fail(w, id.error());
    if (!id) return invalidLink(w);
    auto account = db->AccountByID(ctx, *id);
    if (!account) return fail(w, account.error());
    if (pw != Get(f, "password2"))
      return Page(w, 400, "Neues Passwort", resetForm(token, "Die beiden Passwörter sind verschieden."));
    if (!WeakPassword(pw, account->email).empty())
      return Page(w, 400, "Neues Passwort", resetForm(token, GermanRefusal({400, "weak_password", ""})));
    // Taken only once the input has passed. The token may have expired or been used since the
    // lookup above, and then this stops before the costly hash.
    if (auto t = db->TakeToken(ctx, TokenHash(token), coorddb::kTokenReset, Now()); !t) return invalidLink(w);
    // Each hash needs 2^scryptLogN KiB, 32 MiB at the default of 15, so with the gate's initial 4
    // slots at most 128 MiB are in use at once. Each Enter needs its Leave, or a slot is lost for
    // good.
    hashGate.Enter();
    std::string hash = HashPassword(pw, cfg.scryptLogN);
    hashGate.Leave();
    // The mail reached its owner, so the address counts as confirmed too.
    for (auto st : {db->SetPassword(ctx, *id, hash), db->ConfirmAccount(ctx, *id, Now()),
                    db->DeleteTokens(ctx, *id, coorddb::kTokenReset),
                    db->ClearFailures(ctx, "login:" + account->email)})
      if (!st) return fail(w, st.error());
    Log().Info("password changed", {{"account", *id}});
    Page(w, 200, "Passwort geändert",
         Para("Dein Passwort ist geändert. Melde dich in Tavik mit dem neuen an."));
  }));

  // --- device sign-in
  auto loginForm = [](const coorddb::LoginRequest& lr, const coorddb::Device& d, std::string_view email,
                      std::string_view error) {
    // A device without a name is shown by its ID. Name and platform come from the device's record,
    // so they are escaped like any other input.
    std::string name = d.name.empty() ? d.id : d.name;
    std::string s =
        Para("Ein Gerät möchte sich mit deinem Tavik-Konto verbinden:") + "<dl><dt>Gerät</dt><dd>" +
        Esc(name) + "</dd><dt>System</dt><dd>" + Esc(d.platform) + "</dd><dt>Geräte-ID</dt><dd>" + Esc(d.id) +
        "</dd><dt>Gültig bis</dt><dd>" + Esc(FormatRFC3339(lr.expiresAt)) + " (UTC)</dd></dl>" +
        ErrorPara(error) +
        "<form method=\"post\"><label for=\"email\">E-Mail-Adresse</label><input id=\"email\" "
        "name=\"email\" type=\"email\" autocomplete=\"username\" value=\"" +
        Esc(email) +
        "\" required><label for=\"password\">Passwort</label><input id=\"password\" name=\"password\" "
        "type=\"password\" autocomplete=\"current-password\" required>";
    // The page asks for the code but never shows it: the user has to read it off the device, which
    // proves that the device at hand is the one being approved.
    if (lr.needsCode)
      s += "<label for=\"code\">Code, den das Gerät anzeigt</label><input id=\"code\" name=\"code\" "
           "class=\"code\" autocomplete=\"off\" required>";
    // Both buttons send the field "action". The approving one comes first because browsers use the
    // first submit button when Enter is pressed. formnovalidate lets the user decline with the
    // required fields left empty.
    s += "<button type=\"submit\" name=\"action\" value=\"approve\">Anmelden und Gerät verbinden</button>"
         "<button type=\"submit\" name=\"action\" value=\"deny\" formnovalidate>Ablehnen</button></form>";
    return s;
  };
  // The open request behind a page address, or a page that says why not.
  auto openLogin = [this](http::Request& r, http::ResponseWriter& w, coorddb::LoginRequest& lr,
                          coorddb::Device& dev) -> bool {
    // On true, lr and dev are filled and no output has been written. On false a page has already
    // been sent, and the caller must return without writing another.
    auto found = db->LoginRequestByToken(r.Ctx(), TokenHash(r.PathValue("token")));
    if (!found) {
      if (found.error() != coorddb::ErrNotFound) Log().Error("page failed", {{"err", found.error()}});
      Page(w, 404, "Anmeldung unbekannt",
           Para("Diese Anmeldung gibt es nicht (mehr). Starte sie am Gerät neu."));
      return false;
    }
    // A request that was approved or denied cannot be opened again. One whose expiry equals the
    // current time already counts as expired.
    if (found->status != coorddb::kLoginPending || found->expiresAt <= Now()) {
      Page(w, 409, "Anmeldung beendet",
           Para("Diese Anmeldung ist abgelaufen oder wurde schon beantwortet. Starte sie am Gerät neu."));
      return false;
    }
    auto d = db->DeviceByKey(r.Ctx(), found->deviceKey);
    if (!d) {
      Page(w, 500, "Fehler", Para("Das hat nicht geklappt. Bitte versuche es später noch einmal."));
      return false;
    }
    // Assigned only after all checks have passed, so a false result leaves the caller's variables
    // untouched.
    lr = std::move(*found);
    dev = std::move(*d);
    return true;
  };
  TAVIK_TRY(
      router.Handle("GET " + prefix + "/login/{token}", [=, this](http::Request& r, http::ResponseWriter& w) {
        coorddb::LoginRequest lr;
        coorddb::Device dev;
        if (!openLogin(r, w, lr, dev)) return;
        Page(w, 200, "Gerät anmelden", loginForm(lr, dev, "", ""));
      }));
  TAVIK_TRY(router.Handle(
      "POST " + prefix + "/login/{token}", [=, this](http::Request& r, http::ResponseWriter& w) {
        coorddb::LoginRequest lr;
        coorddb::Device dev;
        // Checked again on the POST, since the request may have expired or been answered in
        // another window while the form was open.
        if (!openLogin(r, w, lr, dev)) return;
        Form f = readForm(r);
        const Context& ctx = r.Ctx();
        std::string email = Get(f, "email");
        std::string name = dev.name.empty() ? dev.id : dev.name;
        // Handled before the code and the password, because declining needs neither. Any other
        // value of "action", or none, is treated as an approval and goes through all the checks
        // below.
        if (Get(f, "action") == "deny") {
          db->ResolveLoginRequest(ctx, lr.id, coorddb::kLoginDenied, "", Now()).IgnoreError();
          return Page(w, 200, "Anmeldung abgelehnt",
                      Para("Die Anmeldung des Geräts „" + name + "“ wurde abgelehnt."));
        }
        // Both sides are brought to the same form, so "ab3d-efgh" matches "AB3D EFGH". The code
        // comes before the password: with a wrong code CheckLogin is not reached, and the answer
        // says nothing about the password.
        if (lr.needsCode && CanonicalCode(Get(f, "code")) != CanonicalCode(lr.code)) {
          auto n = db->AddLoginCodeFailure(ctx, lr.id);
          // With a limit of 5, counts 1 to 4 bring the form back, and the fifth wrong code denies
          // the request, so the device has to start a new one.
          if (n && *n >= kMaxCodeFailures) {
            db->ResolveLoginRequest(ctx, lr.id, coorddb::kLoginDenied, "", Now()).IgnoreError();
            return Page(w, 409, "Anmeldung beendet",
                        Para("Der Code war zu oft falsch. Starte die Anmeldung am Gerät neu."));
          }
          // The address is filled in again; password and code have to be typed anew.
          return Page(w, 400, "Gerät anmelden",
                      loginForm(lr, dev, email, "Der Code stimmt nicht mit dem des Geräts überein."));
        }
        auto account = CheckLogin(ctx, email, Get(f, "password"), lr.deviceKey);
        if (!account) {
          Refusal ref = AsRefusal(account.error());
          // Refusals below 500 are the user's to correct, so the form returns with a German text
          // and the refusal's own status. From 500 on it is a fault of the service and goes to the
          // log.
          if (ref.status >= 500) return fail(w, account.error());
          return Page(w, ref.status, "Gerät anmelden", loginForm(lr, dev, email, GermanRefusal(ref)));
        }
        auto st = db->LinkDevice(ctx, lr.deviceKey, account->id);
        // A device that belongs to another account is an expected case with its own page. It is
        // not moved over; any other error becomes a 500.
        if (!st && st.error() == coorddb::ErrConflict)
          return Page(w, 409, "Anmeldung nicht möglich",
                      Para("Das Gerät „" + name + "“ gehört schon zu einem anderen Konto."));
        if (!st) return fail(w, st.error());
        st = db->ResolveLoginRequest(ctx, lr.id, coorddb::kLoginApproved, account->id, Now());
        if (!st && st.error() == coorddb::ErrConflict)
          return Page(
              w, 409, "Anmeldung beendet",
              Para("Diese Anmeldung ist abgelaufen oder wurde schon beantwortet. Starte sie am Gerät neu."));
        if (!st) return fail(w, st.error());
        Log().Info("device login approved", {{"device", dev.id}, {"email", account->email}});
        Page(w, 200, "Gerät verbunden",
             Para("Das Gerät „" + name + "“ ist jetzt mit deinem Konto " + account->email +
                  " verbunden. Du kannst dieses Fenster schließen."));
      }));

  // --- invite
  TAVIK_TRY(router.Handle("GET " + prefix + "/invite/{code}", [this](http::Request& r,
                                                                     http::ResponseWriter& w) {
    // The lookup uses the canonical form, so case, blanks and dashes in the address do not matter.
    // The page shows the code as it came in the address, hence the Esc below.
    std::string code = r.PathValue("code");
    auto inv = db->InviteByCode(r.Ctx(), CanonicalCode(code));
    // An unknown, a used and an expired invite get the same page, which does not tell them apart.
    if (!inv || inv->status != coorddb::kInviteOpen || inv->expiresAt <= Now())
      return Page(w, 404, "Einladung unbekannt",
                  Para("Diese Einladung gibt es nicht (mehr) oder sie ist abgelaufen."));
    // Only displays the invite and changes nothing; it is accepted by entering the code in Tavik.
    // The code has its own paragraph outside Para because Para would escape the class markup.
    Page(
        w, 200, "Einladung zu Tavik",
        Para("Du wurdest eingeladen, bei Tavik Speicherplatz für Sicherungen zu tauschen. Öffne Tavik, melde "
             "dich an und gib bei den Buddys diesen Code ein:") +
            "<p class=\"code\">" + Esc(code) + "</p>" +
            Para("Vergleicht danach die vier Sicherheitswörter miteinander. Gültig bis " +
                 FormatRFC3339(inv->expiresAt) + " (UTC)."));
  }));
  return Ok();
}

}  // namespace tavik::coordserver
