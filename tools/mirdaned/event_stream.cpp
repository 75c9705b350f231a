/*
 * Builds the texts an event stream queues for its client: the response head first, then board
 * events and heartbeats.
 */
#include "event_stream.h"

#include <boost/beast/http.hpp>
#include <sstream>

#include "api.h"
#include "board_json.h"

namespace mirdane::daemon {

std::string eventStreamHead(unsigned version) {
  http::response<http::empty_body> head(http::status::ok, version);
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-store");
  setSecurityHeaders(head);
  head.keep_alive(false);  // the stream ends with the connection
  std::ostringstream text;
  // Writes the header fields and the blank line that ends them; with no Content-Length set, the
  // body runs until the connection closes.
  text << head.base();
  return text.str();
}

std::string eventText(const std::string& cause, const BoardSnapshot& board) {
  return boardEventText(cause, boardJsonText(board));
}

const EventText& heartbeatText() {
  // The leading colon marks an SSE comment, so clients raise no event for it.
  static const auto text = std::make_shared<const std::string>(": heartbeat\n\n");
  return text;
}

}  // namespace mirdane::daemon
