#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "records/records.hpp"

namespace caldrix::records {

// The hand-over of browser messages to a running request task. Created with
// capacity 0: a send completes only when the task takes the message.
class BrowserMessageChannel
    : public boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                BrowserCommunicationMessage)> {
 public:
  using basic_concurrent_channel::basic_concurrent_channel;
};

}  // namespace caldrix::records
