#pragma once

#include <functional>
#include <memory>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "wg/device.hpp"

namespace caldrix::trusted {

// Makes the WireGuard engine for a trusted connection; production passes
// wg::Device::Create.
using DeviceFactory = std::function<Result<std::unique_ptr<wg::Device>>(
    std::shared_ptr<wg::TunDevice>, std::shared_ptr<wg::Bind>, log::Logger)>;

}  // namespace caldrix::trusted
