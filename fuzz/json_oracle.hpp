// The reference side of the two JSON decoder targets: Boost.JSON's DOM parser gives the values,
// and a small event handler counts how often a member name matching a field appears at the
// top level, because the DOM keeps only the last of repeated names.
#pragma once

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.hpp"

namespace quelvant::fuzz {

template <std::size_t N>
struct TopLevelKeys : jsonutil::IgnoringHandler {
    explicit TopLevelKeys(std::array<std::string_view, N> fields) : fields_(fields) {}

    bool on_object_begin(error_code&) { return ++depth_, true; }
    bool on_object_end(std::size_t, error_code&) { return --depth_, true; }
    bool on_array_begin(error_code&) { return ++depth_, true; }
    bool on_array_end(std::size_t, error_code&) { return --depth_, true; }
    bool on_key_part(string_view part, std::size_t, error_code&) {
        if (depth_ == 1) key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        if (depth_ == 1) {
            key_.append(part.data(), part.size());
            for (std::size_t i = 0; i < N; ++i) {
                if (jsonutil::nameMatches(key_, fields_[i])) ++counts[i];
            }
            key_.clear();
        }
        return true;
    }

    std::array<int, N> counts{};

  private:
    std::array<std::string_view, N> fields_;
    int depth_ = 0;
    std::string key_;
};

// The whole of `text` as one strict JSON value with the DOM's default limits, and per field
// the number of top-level members whose name matches it; nullopt when the DOM refuses `text`.
template <std::size_t N>
struct DomView {
    boost::json::value value;
    std::array<int, N> counts{};
};

template <std::size_t N>
std::optional<DomView<N>> domView(std::string_view text, std::array<std::string_view, N> fields) {
    boost::json::error_code ec;
    DomView<N> view;
    view.value = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    boost::json::basic_parser<TopLevelKeys<N>> counter(boost::json::parse_options{}, fields);
    counter.write_some(false, text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    view.counts = counter.handler().counts;
    return view;
}

// The member of object `obj` whose name matches `field`; only meaningful when one does.
inline const boost::json::value* findField(const boost::json::object& obj, std::string_view field) {
    for (const auto& member : obj) {
        if (jsonutil::nameMatches(std::string_view(member.key().data(), member.key().size()),
                                  field)) {
            return &member.value();
        }
    }
    return nullptr;
}

}  // namespace quelvant::fuzz
