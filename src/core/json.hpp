// JSON on nlohmann/json: an ordered document type (members keep their declared order), a strict
// reader, and the compact and pretty writers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

using Json = nlohmann::ordered_json;

// Parses one JSON document. Unlike nlohmann's DOM parser it refuses an object member given twice;
// trailing non-blank text is an error as well. An error text gives the reason and the byte offset
// ("syntax error while parsing value - invalid literal at byte 4") and never a piece of the input;
// a duplicate names the member ("duplicate member 'tag'").
Result<Json, std::string> parse_json_strict(std::string_view text);

// Lenient parse (a member given twice: the last value wins, in the first one's place), for records
// the system reads tolerantly. Errors as above. Both readers cost the same per member however many
// an object has.
Result<Json, std::string> parse_json(std::string_view text);

std::string to_json_compact(const Json& value);
std::string to_json_pretty(const Json& value);  // two-space indentation

// The JSON number whose text is the shortest that reads back to the same 32-bit float, with
// ".0" for whole numbers: 15.0, 97.5, 0.1. Non-finite values give null.
Json json_f32(float value);

// Tolerant member readers: a missing member or one of another type gives the fallback.
std::string json_string_or(const Json& object, std::string_view key, std::string_view fallback = {});

}  // namespace core
