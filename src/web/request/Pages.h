// The service's generated responses, built whole in memory as Shift-JIS
// bytes with their status line and header. Every line ends with CR LF.
// Every response's header says `X-Content-Type-Options: nosniff`; the chat
// view and the post form also carry a Content-Security-Policy under which
// only their own scripts run (the post form has none).
//
// Thread contract: any thread, concurrently (the chat view's header for the
// last refresh text is shared under a short lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/request/PostFields.h"

namespace korimo {

// The framing of every answer: the status line (every code "Document
// follows"), the content type, `moreHeaders` (whole lines, CR LF ended),
// nosniff, the empty line.
std::string ResponseHead(int code, std::string_view contentType, std::string_view moreHeaders = {});
// The self-reloading chat view for the given lines (oldest first) and the
// Refresh field's text, used unchanged. Its policy names the hashes of its
// head script, its refresh script (for this refresh text) and its onload
// handler; the header is built once per refresh text, not per page.
std::string BuildChatViewPage(const std::vector<std::string>& lines, const std::string& refresh);
// The post form, with the handle and the colour of the post kept: the
// handle as posted, but for each `"` of it written as `&quot;`, so that it
// stays inside its value attribute.
std::string BuildPostFormPage(const TPostFields& posted);
// "404", short form.
const std::string& NotFoundPage();
// "404" with a message line.
std::string NotFoundPage(const std::string& message);
// "421" for a request under a name this server does not answer to:
// names `name` (cut to kMaxRefusedHostBytes at a character boundary, then
// with markup made text) and the option that admits it.
std::string HostRefusedPage(const std::string& name);
// "501" naming the method.
std::string NotImplementedPage(const std::string& method);
// Status line, the content-type line for `fileName` (by extension: the
// image, style, script, font, audio, video and document types the service
// knows; any other or none is text/html), `nosniff` and the empty line.
std::string StaticFileHeader(const std::string& fileName);

}  // namespace korimo
