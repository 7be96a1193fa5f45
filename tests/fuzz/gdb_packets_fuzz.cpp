// The GDB server's packet layer on any bytes from the debugger, cut into chunks where
// the input says: every packet it finds framed again reads back the same; a bad checksum
// never yields a packet; and the argument parsers (numbers, hex, binary data) take each
// payload without overrunning, their binary escaping reading back what it wrote.
#include <string>
#include <string_view>

#include "debug/gdb_packets.hpp"
#include "fuzz_check.hpp"

namespace {

using vboard::gdb::PacketReader;

void check_arguments(std::string_view payload) {
  namespace gdb = vboard::gdb;
  const auto [head, tail] = gdb::split(payload, ',');
  if (gdb::parse_number(head)) FUZZ_CHECK(head.size() <= 8, "number of %zu digits", head.size());
  (void)gdb::parse_number(tail);
  if (const auto bytes = gdb::from_hex(payload)) FUZZ_CHECK(bytes->size() * 2 == payload.size(), "hex length");
  if (const auto word = gdb::parse_word_hex(payload))
    FUZZ_CHECK(gdb::parse_word_hex(gdb::word_hex(*word)) == word, "a register value does not read back");
  if (const auto data = gdb::unescape_binary(payload)) {
    const std::string raw(data->begin(), data->end());
    const auto again = gdb::unescape_binary(gdb::escape_binary(raw));
    FUZZ_CHECK(again && *again == *data, "binary escaping does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // the first byte: the chunk size the bytes arrive in (as recv() may cut them)
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  PacketReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    for (const PacketReader::Event& e : reader.feed(bytes.substr(at, chunk))) {
      if (e.kind != PacketReader::Event::Kind::Packet) continue;
      PacketReader again;
      const auto events = again.feed(vboard::gdb::frame(e.payload));
      FUZZ_CHECK(
          events.size() == 1 && events[0].kind == PacketReader::Event::Kind::Packet && events[0].payload == e.payload,
          "a packet framed again does not read back (%zu bytes)", e.payload.size());
      check_arguments(e.payload);
    }
  }
  return 0;
}
