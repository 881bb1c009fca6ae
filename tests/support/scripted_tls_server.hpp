#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/test_pki.hpp"

// A TLS server on 127.0.0.1 that plays a script against each connection it
// accepts, on a thread of its own with blocking calls: tests make it answer
// with frames, garbage, silence or a close exactly when they want.
namespace caldrix::testing {

// The server's side of one connection.
class TlsPeer {
 public:
  virtual ~TlsPeer() = default;
  // Exactly `n` bytes; false when the connection ended first.
  virtual bool ReadExact(std::string& out, std::size_t n) = 0;
  virtual bool Write(const std::string& bytes) = 0;
  // Ends the connection at once (TCP close, no TLS goodbye).
  virtual void Close() = 0;
  // Ends it with a reset: the client's next read and write fail.
  virtual void Reset() = 0;
};

class ScriptedTlsServer {
 public:
  using Script = std::function<void(TlsPeer&)>;
  ScriptedTlsServer(const TestPki& pki, Script script);
  ~ScriptedTlsServer();

  std::string Address() const;  // 127.0.0.1:port

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A frame as the transport writes it: 4-byte big-endian length, then body.
std::string Frame(const std::string& body);
// A raw length prefix, for lengths the transport must refuse.
std::string LengthPrefix(std::uint32_t n);

}  // namespace caldrix::testing
