#pragma once

#include "core/error.hpp"

namespace caldrix::dial {

// Fixed errors of the blocking stream and the framed transport; callers test
// for them with Is(err, ErrNetClosed()).
// Any use after the stream or the transport was closed.
const Error& ErrNetClosed();
// The peer ended the stream in order.
const Error& ErrEOF();
// The peer ended the stream without TLS's close message.
const Error& ErrUnexpectedEOF();
// A read waited past its deadline (or was told to stop waiting).
const Error& ErrTimeout();

}  // namespace caldrix::dial
