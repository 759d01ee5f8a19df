#include "web/request/Pages.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "base/Limits.h"
#include "base/Sync.h"
#include "base/SysUtils.h"
#include "web/request/Command.h"
#include "web/request/PostFields.h"
#include "web/request/RoomRules.h"

namespace korimo {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// The framing of every response: the status line (every code "Document
// follows"), the content type, `nosniff` (a browser takes the type as
// given and never guesses markup in a file of another type), the page's
// Content-Security-Policy when it has one, the empty line.
std::string Head(int code, std::string_view contentType, std::string_view moreHeaders, std::string_view policy) {
  std::string s;
  s.reserve(128 + contentType.size() + moreHeaders.size() + policy.size());
  s.append("HTTP/1.0 ").append(std::to_string(code)).append(" Document follows\r\n");
  s.append("Content-Type: ").append(contentType).append(kCrLf);
  s.append(moreHeaders);
  s.append("X-Content-Type-Options: nosniff\r\n");
  if (!policy.empty()) s.append("Content-Security-Policy: ").append(policy).append(kCrLf);
  s.append(kCrLf);
  return s;
}

const std::string& HtmlHead(int code) {
  static const std::string k200 = ResponseHead(200, "text/html");
  static const std::string k404 = ResponseHead(404, "text/html");
  static const std::string k421 = ResponseHead(421, "text/html");
  static const std::string k501 = ResponseHead(501, "text/html");
  return code == 404 ? k404 : code == 421 ? k421 : code == 501 ? k501 : k200;
}

// The chat view's body up to the refresh text: the head with its script
// (kViewScript between the script's tags), then the body's start and the
// start of the refresh script.
constexpr std::string_view kViewScriptOpen = "<HTML><HEAD>\r\n<script language=\"JavaScript\">";
constexpr std::string_view kViewScript =
    "<!--\r\n"
    "function goBtm() {\r\n"
    "  if (navigator.platform == \"Win32\") {\r\n"
    "    if  (document.location.href.match(/#btm/i) == null) {\r\n"
    "      document.location.href = \"#btm\";\r\n"
    "    }\r\n"
    "  }\r\n"
    "}\r\n"
    "function DoRefresh() {\r\n"
    "  document.Form1.submit();\r\n"
    "}\r\n"
    "// -->\r\n";
// The body's onload handler, between its quotes.
constexpr std::string_view kViewOnload = "goBtm();";
constexpr std::string_view kViewBodyOpen =
    "</script>\r\n"
    "</HEAD>\r\n"
    "<BODY bgcolor=\"white\" onload=\"goBtm();\">\r\n"
    "<script language=\"JavaScript\">";
// The refresh script's text: kRefreshScriptStart, the refresh text,
// kRefreshScriptEnd.
constexpr std::string_view kRefreshScriptStart = "<!--\r\n  setInterval(\"DoRefresh()\", ";
constexpr std::string_view kRefreshScriptEnd = "000);\r\n// -->\r\n";

// From the refresh script's end to the first chat line.
constexpr std::string_view kViewMiddle =
    "</script>\r\n"
    "<p>\r\n";

// What no page of the service needs: everything is refused but images
// from this site, posts to it, and framing by its own pages.
constexpr std::string_view kPolicyRest = "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'";

// "'sha256-...'" for a script's text as a browser hashes it: the text of
// the element, whose line ends the parser has made LF.
std::string ScriptHashSource(std::string_view script) {
  std::string text;
  text.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r') {
      text += '\n';
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    } else {
      text += script[i];
    }
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  char encoded[BASE64_ENCODE_RAW_LENGTH(SHA256_DIGEST_SIZE) + 1];
  base64_encode_raw(encoded, sizeof digest, digest);
  encoded[sizeof encoded - 1] = '\0';
  return "'sha256-" + std::string(encoded) + "'";
}

// The chat view's header for one refresh text: its policy lets the head
// script, the refresh script and the onload handler run, and nothing else
// (the refresh script's string argument is evaluated).
std::string ChatViewHead(const std::string& refresh) {
  static const std::string kHeadScript = ScriptHashSource(kViewScript);
  static const std::string kOnload = ScriptHashSource(kViewOnload);
  std::string refreshScript;
  refreshScript.append(kRefreshScriptStart).append(refresh).append(kRefreshScriptEnd);
  std::string policy = "default-src 'none'; script-src " + kHeadScript + " " + ScriptHashSource(refreshScript) +
                       " 'unsafe-hashes' " + kOnload + " 'unsafe-eval'; ";
  policy.append(kPolicyRest);
  return Head(200, "text/html", {}, policy);
}

// The last refresh text's header, shared by every worker: a new refresh
// text builds its header once, then swaps it in.
// Thread contract: any thread; the lock guards only the pointer's swap.
class TViewHeadCache {
 public:
  std::shared_ptr<const std::pair<std::string, std::string>> For(const std::string& refresh) KORIMO_EXCLUDES(Lock) {
    {
      TLockScope hold(Lock);
      if (Last && Last->first == refresh) return Last;
    }
    auto made = std::make_shared<const std::pair<std::string, std::string>>(refresh, ChatViewHead(refresh));
    TLockScope hold(Lock);
    Last = made;
    return made;
  }

 private:
  TMutex Lock;
  std::shared_ptr<const std::pair<std::string, std::string>> Last KORIMO_GUARDED_BY(Lock);
};

TViewHeadCache& ViewHeads() {
  static TViewHeadCache kCache;
  return kCache;
}

constexpr std::string_view kViewAnchor = "<a name=\"btm\">\r\n";
constexpr std::string_view kViewLineEnd = "<br>\r\n";

constexpr std::string_view kViewTail =
    "</p>\r\n"
    "<hr width=\"100%\" align=\"left\">\r\n"
    "<form name=\"Form1\" action=\"/scripts/status.cgi\" method=\"get\">\r\n"
    "<input type=\"submit\" value=\"Refresh\">\r\n"
    "</form>\r\n"
    "</BODY></HTML>\r\n";

// The post form, in Shift-JIS, converted once.
struct PostFormText {
  std::string Head;    // lines 1-6 up to the handle value
  std::string Middle;  // rest of line 6, lines 7-8
  std::array<std::string, 6> Checked;
  std::array<std::string, 6> Plain;
  std::string Tail;
  std::size_t Estimate = 0;  // bytes of the page without the handle
};

const PostFormText& PostForm() {
  static const PostFormText kText = [] {
    PostFormText t;
    // The form runs no script: its policy names none.
    t.Head = Head(200, "text/html", {}, "default-src 'none'; " + std::string(kPolicyRest)) +
             "<HTML><BODY bgcolor=\"#87cefa\" topmargin=\"2\" leftmargin=\"2\" marginwidth=\"2\" "
             "marginheight=\"2\">\r\n"
             "  <form name=\"FormName\" action=\"/scripts/append.cgi\" method=\"post\">\r\n" +
             Sjis("  ハンドル：<input type=\"text\" name=\"handle\" size=\"6\" value=\"");
    t.Middle =
        "\"> \r\n"
        "  <input type=\"text\" name=\"text\" size=\"50\">\r\n" +
        Sjis("  <input type=\"submit\" value=\"書込み\" name=\"Append\"><br> 文字色： ") + "\r\n";
    t.Tail = "</BODY></HTML>\r\n";
    t.Estimate = t.Head.size() + t.Middle.size() + t.Tail.size();
    const auto& colours = Colours();
    for (std::size_t i = 0; i < colours.size(); ++i) {
      const TColour& c = colours[i];
      const std::string start = "  <input type=\"radio\" value=\"" + std::string(c.Name) + "\" name=\"color\"";
      // The label shows the colour's word in that colour; a separator
      // follows every label but the last.
      std::string label = c.FontOpen.empty() ? std::string(c.Word)
                                             : std::string(c.FontOpen) + std::string(c.Word) + "</font>";
      if (i + 1 < colours.size()) label += " ／ ";
      label = Sjis(label) + "\r\n";
      t.Checked[i] = start + " checked> " + label;
      t.Plain[i] = start + "> " + label;
      t.Estimate += t.Checked[i].size();
    }
    return t;
  }();
  return kText;
}

// The handle goes back between the double quotes of its value attribute:
// each `"` of it is written as a reference, so that none ends the
// attribute; every other byte goes back as posted, its markup included.
constexpr std::string_view kQuoteReference = "&quot;";
std::size_t QuotedSize(std::string_view handle) {
  return handle.size() +
         (kQuoteReference.size() - 1) * static_cast<std::size_t>(std::count(handle.begin(), handle.end(), '"'));
}
void AppendQuoted(std::string& out, std::string_view handle) {
  for (std::size_t quote; (quote = handle.find('"')) != std::string_view::npos; handle.remove_prefix(quote + 1))
    out.append(handle.substr(0, quote)).append(kQuoteReference);
  out.append(handle);
}

const std::string& NotFoundHeading() {
  static const std::string kText = Sjis("<H2>404 ファイルが見つかりません</H2>");
  return kText;
}

}  // namespace

std::string ResponseHead(int code, std::string_view contentType, std::string_view moreHeaders) {
  return Head(code, contentType, moreHeaders, {});
}

std::string BuildChatViewPage(const std::vector<std::string>& lines, const std::string& refresh) {
  const auto head = ViewHeads().For(refresh);
  std::size_t size = head->second.size() + kViewScriptOpen.size() + kViewScript.size() + kViewBodyOpen.size() +
                     kRefreshScriptStart.size() + refresh.size() + kRefreshScriptEnd.size() + kViewMiddle.size() +
                     kViewAnchor.size() + kViewTail.size();
  for (const std::string& line : lines) size += line.size() + kViewLineEnd.size();

  std::string page;
  page.reserve(size);
  page.append(head->second).append(kViewScriptOpen).append(kViewScript).append(kViewBodyOpen);
  page.append(kRefreshScriptStart).append(refresh).append(kRefreshScriptEnd).append(kViewMiddle);
  const std::size_t n = lines.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 == n) page.append(kViewAnchor);
    page.append(lines[i]).append(kViewLineEnd);
  }
  page.append(kViewTail);
  return page;
}

std::string BuildPostFormPage(const TPostFields& posted) {
  const PostFormText& t = PostForm();
  std::string page;
  page.reserve(t.Estimate + QuotedSize(posted.Handle));
  page.append(t.Head);
  AppendQuoted(page, posted.Handle);
  page.append(t.Middle);
  for (std::size_t i = 0; i < Colours().size(); ++i)
    page.append(posted.Colour == Colours()[i].Name ? t.Checked[i] : t.Plain[i]);
  page.append(t.Tail);
  return page;
}

const std::string& NotFoundPage() {
  static const std::string kPage = HtmlHead(404) + "<HTML><BODY><CENTER>" + NotFoundHeading() +
                                   "</CENTER></BODY></HTML>\r\n";
  return kPage;
}

std::string NotFoundPage(const std::string& message) {
  std::string page = HtmlHead(404);
  page.append("<HTML><BODY><CENTER>")
      .append(NotFoundHeading())
      .append("<P>\r\n")
      .append(message)
      .append("\r\n</CENTER></BODY></HTML>\r\n");
  return page;
}

std::string HostRefusedPage(const std::string& name) {
  static const std::string kHeading = Sjis("<H2>421 この名前では応答しません</H2><P>\r\n");
  static const std::string kName = Sjis("ホスト名: ");
  static const std::string kAdmit = Sjis("許可するには korimo を --host-name ");
  static const std::string kAdmitEnd = Sjis(" を付けて起動します");
  const std::string shown = EscapeMarkup(SjisCut(name, kMaxRefusedHostBytes));
  std::string page = HtmlHead(421);
  page.append("<HTML><BODY><CENTER>")
      .append(kHeading)
      .append(kName)
      .append(shown)
      .append("<BR>\r\n")
      .append(kAdmit)
      .append(shown)
      .append(kAdmitEnd)
      .append("\r\n</CENTER></BODY></HTML>\r\n");
  return page;
}

std::string NotImplementedPage(const std::string& method) {
  static const std::string kHeading = Sjis("<H2>501 サポートされていません</H2><P>\r\n");
  static const std::string kCommand = Sjis("コマンド: ");
  std::string page = HtmlHead(501);
  page.append("<HTML><BODY><CENTER>")
      .append(kHeading)
      .append(kCommand)
      .append(method)
      .append("\r\n</CENTER></BODY></HTML>\r\n");
  return page;
}

std::string StaticFileHeader(const std::string& fileName) {
  // Types by extension; anything else is served as a page.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"gif", "image/gif"},         {"jpeg", "image/jpeg"},   {"jpg", "image/jpeg"},     {"png", "image/png"},
      {"bmp", "image/bmp"},         {"css", "text/css"},      {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"json", "application/json"}, {"svg", "image/svg+xml"}, {"txt", "text/plain"},     {"ico", "image/x-icon"},
      {"webp", "image/webp"},       {"avif", "image/avif"},   {"woff", "font/woff"},     {"woff2", "font/woff2"},
      {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},     {"webm", "video/webm"},    {"pdf", "application/pdf"},
  };
  const std::size_t dot = fileName.rfind('.');
  if (dot != std::string::npos && fileName.find_first_of("\\:", dot + 1) == std::string::npos) {
    const auto type = kTypes.find(LowerCase(std::string_view(fileName).substr(dot + 1)));
    if (type != kTypes.end()) return ResponseHead(200, type->second);
  }
  return HtmlHead(200);
}

}  // namespace korimo
