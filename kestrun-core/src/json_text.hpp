#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrun/core/status.hpp"
#include "status_fields.hpp"

// Private to the status writers: the one place their JSON text is produced.
namespace kestrun_core::json_text {

using Json = nlohmann::ordered_json;

// An optional text as a JSON string or null.
[[nodiscard]] inline Json optional_text(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

template <class T> constexpr bool kIsList = false;
template <class T> constexpr bool kIsList<std::vector<T>> = true;

// A field's value as written: a record as an object with every key of its table in order, a list as an
// array, an absent text as null, a word as its text.
template <class T> [[nodiscard]] Json value_of(const T& value)
{
    if constexpr (status_fields::Record<T>) {
        Json out = Json::object();
        status_fields::for_each_field<T>(
            [&](const auto& field) { out[std::string(field.key)] = value_of(value.*field.member); });
        return out;
    } else if constexpr (kIsList<T>) {
        Json out = Json::array();
        for (const auto& element : value)
            out.push_back(value_of(element));
        return out;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return optional_text(value);
    } else if constexpr (std::is_same_v<T, StatusWord>) {
        return value.text();
    } else if constexpr (std::is_same_v<T, PinStatus>) {
        return std::string(value.text());
    } else {
        static_assert(
            std::is_same_v<T, std::string> || std::is_arithmetic_v<T>, "no JSON form for this type");
        return value;
    }
}

// Writes the value in the chosen layout; bad UTF-8 becomes U+FFFD and non-ASCII stays unescaped.
[[nodiscard]] std::string dump(const Json& value, JsonLayout layout);

} // namespace kestrun_core::json_text
