/*
 * Turns one rewrite request into a malloc-allocated C record. process_with_model makes both texts
 * valid UTF-8, asks the model whether it is usable, tries the structured answer and then the plain
 * one, and copies the outcome into the record. A successful answer passes through limit_words,
 * which decodes UTF-8 by hand to split on Unicode white space. The system model defined here holds
 * no state and refuses each request with the same text.
 */
#include "on_device_model.h"

#include "utf8/utf8.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace sonvera::bridge {
namespace {

constexpr const char * not_available_text = "Apple Intelligence is not currently available on this device.";

// No on-device system model exists here.
class AbsentSystemModel final : public OnDeviceModel {
public:
    std::string unavailable_reason() const override { return not_available_text; }
    std::expected<std::string, std::string> respond_structured(const std::string &,
                                                               const std::string &) override {
        return std::unexpected(std::string(not_available_text));
    }
    std::expected<std::string, std::string> respond_plain(const std::string &, const std::string &) override {
        return std::unexpected(std::string(not_available_text));
    }
};

// The fields start as null and 0, so the caller sets only the side that applies. malloc matches
// the free in free_apple_llm_response.
AppleLLMResponse * new_record() {
    auto * record = static_cast<AppleLLMResponse *>(std::malloc(sizeof(AppleLLMResponse)));
    if (record != nullptr)
        *record = {nullptr, 0, nullptr};
    return record;
}

// One code point at `i`, or nullopt for an invalid subpart of `length` bytes.
std::optional<char32_t> decode(std::string_view s, std::size_t i, std::size_t & length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    length = 1;
    if (b0 < 0x80)
        return b0;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // C0 and C1 could begin only overlong forms, so two-byte leads start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // After E0, a second byte below A0 would be overlong; after ED, one above 9F would give a
        // surrogate.
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // F0 needs at least 90 to rule out overlong forms, F4 at most 8F to stay within U+10FFFF.
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else
        return std::nullopt;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return std::nullopt;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
            return std::nullopt;
        // Each continuation byte adds six bits: E3 80 80 gives 3, then C0, then 3000. The length
        // grows with the accepted bytes, so E3 80 41 fails with length 2 and the caller resumes at
        // 41.
        cp = (cp << 6) | (b & 0x3F);
        length = k + 1;
    }
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

OnDeviceModel & system_model() {
    static AbsentSystemModel model;
    return model;
}

std::string limit_words(const std::string & answer, int32_t limit) {
    if (limit < 1)
        return answer;
    // These are views into `answer`, so no word is copied before the join.
    std::vector<std::string_view> words;
    std::size_t start = 0;
    const std::string_view text(answer);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const auto cp = decode(text, i, length);
        if (cp && is_unicode_space(*cp)) {
            // Leading and repeated spaces give no empty word: at the second of two spaces, i
            // equals start.
            if (i > start)
                words.push_back(text.substr(start, i - start));
            start = i + length;
        }
        i += length;
    }
    if (text.size() > start)
        words.push_back(text.substr(start));
    // Nothing to cut, so the original spacing and line breaks survive.
    if (words.size() <= static_cast<std::size_t>(limit))
        return answer;
    std::string joined;
    for (int32_t w = 0; w < limit; ++w) {
        if (w > 0)
            joined += ' ';
        joined += words[static_cast<std::size_t>(w)];
    }
    return joined;
}

AppleLLMResponse * process_with_model(OnDeviceModel & model, const char * system_prompt,
                                      const char * user_content, int32_t max_tokens) {
    const std::string instructions = utf8::lossy(system_prompt != nullptr ? system_prompt : "");
    const std::string content = utf8::lossy(user_content != nullptr ? user_content : "");
    AppleLLMResponse * record = new_record();
    if (record == nullptr)
        return nullptr;
    if (const std::string reason = model.unavailable_reason(); !reason.empty()) {
        record->error = strdup(reason.c_str());
        return record;
    }
    const int32_t limit = max_tokens < 0 ? 0 : max_tokens;
    // A failed structured attempt leaves no trace: the plain answer stands in for it.
    std::expected<std::string, std::string> answer = model.respond_structured(instructions, content);
    if (!answer)
        answer = model.respond_plain(instructions, content);
    if (answer) {
        record->response = strdup(limit_words(*answer, limit).c_str());
        record->success = 1;
    } else {
        // An empty error still gets a text, so a failed record never has an empty reason from the
        // model.
        record->error = strdup(answer.error().empty() ? "Unknown error" : answer.error().c_str());
    }
    return record;
}

} // namespace sonvera::bridge
