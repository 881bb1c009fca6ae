#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>

#include "records/records.hpp"

namespace caldrix::records {

// The queue between the loopback API and the request workers. The API only
// offers (try_send) and never waits for room.
using RequestQueue = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::shared_ptr<Browser2ClientRequest>)>;

inline constexpr std::size_t kRequestQueueCapacity = 100;

}  // namespace caldrix::records
