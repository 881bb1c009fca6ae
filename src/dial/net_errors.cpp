/*
 * Defines the fixed stream errors, each a function-local static built once on its first call, so
 * every call returns a reference to that same object.
 */
#include "dial/net_errors.hpp"

namespace caldrix::dial {

const Error& ErrNetClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

}  // namespace caldrix::dial
