/*
 * Keeps the memo's line list and its Qt editor holding the same text. A change on either side is
 * copied to the other and then reported through OnChange. Both directions share syncing_, which
 * stops the copy from setting off the opposite handler and looping.
 */
#include "vcl/memo.h"

#include <QPlainTextEdit>

TMemo::TMemo(TComponent* owner) : TWinControl(owner), edit_(new QPlainTextEdit())
{
    Attach(edit_);
    SetColor(clWindow);
    lines_.OnChange = [this](TObject*) {
        if (syncing_) return;
        syncing_ = true;
        QStringList lines;
        for (int i = 0; i < lines_.Count(); ++i) lines << QString::fromStdString(lines_[i]);
        edit_->setPlainText(lines.join('\n'));
        // Cleared before OnChange runs, so a handler that edits the lines again is still copied
        // across.
        syncing_ = false;
        if (OnChange && !Dying()) OnChange(this);
    };
    QObject::connect(edit_, &QPlainTextEdit::textChanged, edit_, [this] {
        if (syncing_) return;
        syncing_ = true;
        lines_.SetText(edit_->toPlainText().toStdString());
        syncing_ = false;
        Dispatch([this] {
            if (OnChange) OnChange(this);
        });
    });
}

void TMemo::SetReadOnly(bool on) { edit_->setReadOnly(on); }

void TMemo::SetWordWrap(bool on) { edit_->setLineWrapMode(on ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap); }

void TMemo::ApplyColor()
{
    TWinControl::ApplyColor();
    QPalette palette = edit_->palette();
    palette.setColor(QPalette::Base, vcl::ToQColor(Color()));
    edit_->setPalette(palette);
}
