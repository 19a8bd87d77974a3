#pragma once

#include "worker_protocol/records.h"

#include <optional>

namespace sonvera::engine_supervisor {

// The text a finished stream delivers. The final pass decodes the whole recording again and may word its
// start differently from the earlier passes, but what the stream showed as committed was promised never to
// change: the result is the committed text followed by the final pass's text past the committed part (by
// the same byte rule the library uses for the tentative text of a feed), with nothing left tentative.
// `last_shown` is the text of the stream's last update that carried one, if any.
worker_protocol::StreamText final_stream_text(const std::optional<worker_protocol::StreamText> & last_shown,
                                              worker_protocol::StreamText finalized);

} // namespace sonvera::engine_supervisor
