/*
 * Wraps another log sink so that each record is copied with bounded text before being passed on,
 * while Flush passes straight through. The message and every attribute key go through Truncated.
 * Bounder, visited over each value, bounds strings, error texts and lists, and passes every other
 * value type unchanged.
 */
#include "agent/bounded_sink.hpp"

#include <type_traits>
#include <variant>

namespace caldrix::agent {
namespace {

class BoundedSink : public log::Sink {
 public:
  explicit BoundedSink(std::shared_ptr<log::Sink> inner) : inner_(std::move(inner)) {}

  void Write(const log::Record& record) override {
    log::Record out{record.time, record.level, Truncated(record.msg), {}};
    out.attrs.reserve(record.attrs.size());
    for (const auto& a : record.attrs) {
      log::Attr bounded(Truncated(a.key), "");
      bounded.value = std::visit(Bounder{}, a.value);
      out.attrs.push_back(std::move(bounded));
    }
    inner_->Write(out);
  }
  void Flush() override { inner_->Flush(); }

 private:
  struct Bounder {
    log::Value operator()(const std::string& s) const { return Truncated(s); }
    log::Value operator()(const Error& e) const {
      // An error whose text fits is kept as it is; otherwise it is replaced by a new error holding
      // only the truncated text.
      return e.Text().size() <= kMaxLoggedValueBytes ? log::Value(e) : log::Value(Error::New(Truncated(e.Text())));
    }
    log::Value operator()(const log::StringList& list) const {
      log::StringList out;
      for (std::size_t i = 0; i < list.size() && i < kMaxLoggedListItems; ++i) out.push_back(Truncated(list[i]));
      // For example, a 40-item list becomes its first 32 items, each truncated, plus "…(8 items
      // more)".
      if (list.size() > kMaxLoggedListItems)
        out.push_back("…(" + std::to_string(list.size() - kMaxLoggedListItems) + " items more)");
      return out;
    }
    template <typename T>
    log::Value operator()(const T& other) const {
      return other;
    }
  };

  std::shared_ptr<log::Sink> inner_;
};

}  // namespace

std::string Truncated(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  // Back off to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Reports the bytes dropped: a 300-byte ASCII text cut at 256 ends with "…(44 bytes more)". The
  // result can exceed max by the length of this suffix.
  return text.substr(0, cut) + "…(" + std::to_string(text.size() - cut) + " bytes more)";
}

std::shared_ptr<log::Sink> NewBoundedSink(std::shared_ptr<log::Sink> inner) {
  return std::make_shared<BoundedSink>(std::move(inner));
}

}  // namespace caldrix::agent
