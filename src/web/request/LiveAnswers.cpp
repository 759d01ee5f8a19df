/*
 * Each live-stream answer is built once, on its first call, as a function-local static; every
 * later caller gets that same text.
 */
#include "web/request/LiveAnswers.h"

#include "base/SysUtils.h"
#include "web/request/Pages.h"

namespace korimo {

const std::string& LiveStreamHead() {
  static const std::string k = ResponseHead(200, "text/event-stream; charset=utf-8", "Cache-Control: no-store\r\n");
  return k;
}

const std::string& StreamsFullAnswer() {
  static const std::string k = ResponseHead(503, "text/html") +
                               Sjis("<HTML><BODY><H2>503 ただいま満員です</H2></BODY></HTML>\r\n");
  return k;
}

const std::string& LiveHeartbeat() {
  // The leading colon makes it an event-stream comment, which the browser ignores.
  static const std::string k = ": keep-alive\n\n";
  return k;
}

}  // namespace korimo
