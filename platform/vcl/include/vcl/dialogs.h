// The runtime's one-line question (the plain message, ShowMessage, is a
// message box: forms.h). It goes to an answerer when one is installed
// (tests), as message boxes do; without one on the offscreen platform the
// process stops with the text rather than wait for nobody.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// Asks for a line of text with `value` as its default; true with the answer
// in `value` for OK, false (value unchanged) for Cancel.
bool InputQuery(std::string_view caption, std::string_view prompt, std::string& value);

namespace vcl {

struct TInputQueryRequest {
    std::string Caption;
    std::string Prompt;
    std::string Value;  // the default text
};
// True for OK with the answer in `value`; false for Cancel.
using TInputQueryAnswerer = std::function<bool(const TInputQueryRequest& request, std::string& value)>;

// Installs the answerer of InputQuery (an empty one restores the real
// dialog); returns the previous one.
TInputQueryAnswerer SetInputQueryAnswerer(TInputQueryAnswerer answerer);

}  // namespace vcl
