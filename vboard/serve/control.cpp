#include "serve/control.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace vboard::serve {

namespace {

using Json = nlohmann::json;

ParsedControl refuse(std::string message) { return {std::nullopt, std::move(message)}; }

// A value as the request wrote it, for messages.
std::string shown(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

ParsedControl accept(Control control) { return {control, {}}; }

ParsedControl sensor(const Json& value) {
  if (!value.is_string())
    return refuse("\"sensor\" wants a string: \"T,H\", \"absent\", \"bad-checksum\" or \"stall\"");
  const auto setting = Dht11::parse(value.get<std::string>());
  if (!setting)
    return refuse("\"sensor\" wants \"T,H\" (e.g. \"23.0,45.0\"), \"absent\", \"bad-checksum\" or \"stall\", not " +
                  shown(value));
  Control c;
  c.kind = Control::Kind::Sensor;
  c.sensor = *setting;
  return accept(c);
}

ParsedControl power_off(const Json& value) {
  if (!value.is_number()) return refuse("\"power_off_seconds\" wants a number of seconds");
  const double seconds = value.get<double>();
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxOffSeconds)
    return refuse("\"power_off_seconds\" wants 0 to 1e9 seconds, not " + shown(value));
  Control c;
  c.kind = Control::Kind::PowerOff;
  c.off_seconds = seconds;
  return accept(c);
}

ParsedControl flag(const std::string& key, const Json& value, Control::Kind kind) {
  if (value != Json(true)) return refuse("\"" + key + "\" takes only true");
  Control c;
  c.kind = kind;
  return accept(c);
}

}  // namespace

ParsedControl parse_control(std::string_view body) {
  const Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return refuse("the body is not JSON");
  if (!json.is_object() || json.size() != 1)
    return refuse("the body wants one object with one member: sensor, reset, power_off_seconds or battery_lost");
  const auto member = json.begin();
  const std::string& key = member.key();
  const Json& value = member.value();
  if (key == "sensor") return sensor(value);
  if (key == "power_off_seconds") return power_off(value);
  if (key == "reset") return flag(key, value, Control::Kind::Reset);
  if (key == "battery_lost") return flag(key, value, Control::Kind::BatteryLost);
  return refuse("unknown control \"" + key + "\": sensor, reset, power_off_seconds or battery_lost");
}

}  // namespace vboard::serve
