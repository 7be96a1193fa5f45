// GDB's remote serial protocol at the byte level: "$payload#cs" packets with a modulo-256
// checksum in two hex digits, '+'/'-' acknowledgements, and the single byte 0x03 with
// which the debugger interrupts a running target. Binary data in packets escapes '#',
// '$', '}' and '*' as '}' followed by the byte XOR 0x20.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::gdb {

// "$payload#cs"
std::string frame(std::string_view payload);

std::string to_hex(const std::uint8_t* bytes, std::size_t size);
std::string to_hex(std::string_view text);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A hex number of 1..8 digits, nothing else.
std::optional<std::uint32_t> parse_number(std::string_view hex);
// A register value as the protocol carries it: 4 bytes, least significant first.
std::string word_hex(std::uint32_t value);
std::optional<std::uint32_t> parse_word_hex(std::string_view hex);

std::string escape_binary(std::string_view data);
std::optional<std::vector<std::uint8_t>> unescape_binary(std::string_view data);

// Splits "a,b" or "a,b:rest" style arguments: the text up to `separator` and after it.
std::pair<std::string_view, std::string_view> split(std::string_view text, char separator);

// Turns the byte stream from the debugger into events.
class PacketReader {
 public:
  struct Event {
    enum class Kind { Packet, BadChecksum, Ack, Nak, Interrupt } kind;
    std::string payload;  // Packet only
  };
  // Everything `bytes` completes, in order; partial packets wait for more bytes.
  std::vector<Event> feed(std::string_view bytes);

 private:
  enum class State { Idle, Payload, Check1, Check2 } state_ = State::Idle;
  std::string payload_;
  std::uint8_t sum_ = 0;
  int check_ = 0;
};

}  // namespace vboard::gdb
