#include <iostream>
#include <string_view>

namespace {

constexpr const char* kVersion = "3.0.2";

constexpr const char* kUsage =
    "usage: caldrix-agent [command] [-env production|dev]\n"
    "commands:\n"
    "  version    print the version and exit\n"
    "  help       print this text\n";

}  // namespace

int main(int argc, char** argv) {
  std::cout << "caldrix-agent " << kVersion << "\n";
  const std::string_view cmd = argc > 1 ? argv[1] : "help";
  if (cmd == "version" || cmd == "-version" || cmd == "--version") return 0;
  std::cout << kUsage;
  return cmd == "help" || cmd == "-h" || cmd == "--help" ? 0 : 2;
}
