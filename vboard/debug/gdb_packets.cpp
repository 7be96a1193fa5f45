/*
 * Encodes and decodes the byte-level parts of GDB's remote protocol: framing with a checksum, hex
 * and escaped-binary payloads, and argument splitting. PacketReader is a four-state machine
 * (between packets, payload, two checksum digits) whose payload and running sum persist across
 * feed calls, so a packet split between reads completes on a later call.
 */
#include "debug/gdb_packets.hpp"

namespace vboard::gdb {

namespace {

// Returns -1 for any non-hex character; every caller treats a negative result as a rejection.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

// The checksum is the payload's byte sum modulo 256 in two lowercase hex digits: "OK" sums 0x4f +
// 0x4b = 0x9a, giving "$OK#9a".
std::string frame(std::string_view payload) {
  std::uint8_t sum = 0;
  for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  std::string out;
  out.reserve(payload.size() + 4);
  out += '$';
  out += payload;
  out += '#';
  out += kDigits[sum >> 4];
  out += kDigits[sum & 15];
  return out;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// An odd length or any non-hex character gives nullopt rather than a partial result; an empty
// input gives an empty vector.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// At most eight digits, so the shifts cannot overflow 32 bits; an empty input is rejected too.
std::optional<std::uint32_t> parse_number(std::string_view hex) {
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : hex) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Least significant byte first: 0x12345678 becomes "78563412".
std::string word_hex(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(bytes, 4);
}

std::optional<std::uint32_t> parse_word_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  const auto& b = *bytes;
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// The four bytes that could be taken as framing or escapes are sent as '}' and the byte XOR 0x20,
// so '#' (0x23) becomes '}' then 0x03.
std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> unescape_binary(std::string_view data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      out.push_back(static_cast<std::uint8_t>(data[i]));
      continue;
    }
    // A '}' as the last byte has nothing to unescape, so the whole input is rejected.
    if (++i == data.size()) return std::nullopt;  // an escape without its byte
    out.push_back(static_cast<std::uint8_t>(data[i] ^ 0x20));
  }
  return out;
}

std::pair<std::string_view, std::string_view> split(std::string_view text, char separator) {
  const auto at = text.find(separator);
  // With no separator, the whole text is the first part and the second is empty.
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

std::vector<PacketReader::Event> PacketReader::feed(std::string_view bytes) {
  std::vector<Event> events;
  for (char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          sum_ = 0;
        } else if (c == '+') {
          events.push_back({Event::Kind::Ack, {}});
        } else if (c == '-') {
          events.push_back({Event::Kind::Nak, {}});
        } else if (c == '\x03') {
          events.push_back({Event::Kind::Interrupt, {}});
        }  // anything else between packets is line noise
        break;
      case State::Payload:
        // Only '#' ends a payload; a '$' inside one is kept as payload, not taken as a new start.
        if (c == '#') {
          state_ = State::Check1;
        } else {
          payload_ += c;
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
        }
        break;
      case State::Check1:
        // A bad first digit is kept as -1 so that the second digit is still consumed and the
        // packet is reported as BadChecksum.
        check_ = hex_digit(c) < 0 ? -1 : hex_digit(c) << 4;
        state_ = State::Check2;
        break;
      case State::Check2: {
        const int lo = hex_digit(c);
        const bool good = check_ >= 0 && lo >= 0 && (check_ | lo) == sum_;
        events.push_back(good ? Event{Event::Kind::Packet, std::move(payload_)} : Event{Event::Kind::BadChecksum, {}});
        // Gives the moved-from payload a known empty state before the next packet.
        payload_.clear();
        state_ = State::Idle;
        break;
      }
    }
  }
  return events;
}

}  // namespace vboard::gdb
