#include "vcl/dialogs.h"

#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>
#include <QInputDialog>

#include "vcl/forms.h"
#include "window_bridge.h"

namespace {

vcl::TInputQueryAnswerer& Answerer()
{
    static vcl::TInputQueryAnswerer answerer;
    return answerer;
}

}  // namespace

bool InputQuery(std::string_view caption, std::string_view prompt, std::string& value)
{
    vcl::TInputQueryRequest request{std::string(caption), std::string(prompt), value};
    if (Answerer()) {
        std::string answer = value;
        if (!Answerer()(request, answer)) return false;
        value = answer;
        return true;
    }
    vcl::detail::EnsureQt();
    if (QGuiApplication::platformName() == "offscreen") {
        std::fprintf(stderr, "unanswered input box \"%s\": %s\n", request.Caption.c_str(), request.Prompt.c_str());
        std::abort();
    }
    bool ok = false;
    QString answer = QInputDialog::getText(nullptr, QString::fromStdString(request.Caption),
                                           QString::fromStdString(request.Prompt), QLineEdit::Normal,
                                           QString::fromStdString(request.Value), &ok);
    if (!ok) return false;
    value = answer.toStdString();
    return true;
}

namespace vcl {

TInputQueryAnswerer SetInputQueryAnswerer(TInputQueryAnswerer answerer)
{
    TInputQueryAnswerer previous = std::move(Answerer());
    Answerer() = std::move(answerer);
    return previous;
}

}  // namespace vcl
