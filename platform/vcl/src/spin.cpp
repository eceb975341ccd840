/*
 * Keeps an integer edit whose text, not Qt's own number, holds the value: Value() parses the text
 * on each call, and SetValue() clamps a number and writes it back as text. The arrows reach Step()
 * through SpinBox::stepBy() and end in SetValue(), while typed text raises OnChange at once and is
 * clamped when the focus leaves. syncing_ mutes the textChanged handler while SetTextSilently()
 * writes, so SetValue() reports its change once, by itself.
 */
#include "vcl/spin.h"

#include <algorithm>
#include <climits>

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>

#include "vcl/sysutils.h"

// Qt's spin box keeps its value in its range and refuses other text; here
// its own range is every number, and the arrows step through ours.
class SpinBox : public QSpinBox {
public:
    explicit SpinBox(TCSpinEdit* owner) : owner_(owner) { setRange(INT_MIN, INT_MAX); }
    void stepBy(int steps) override { owner_->Step(steps); }
    QLineEdit* Edit() const { return lineEdit(); }

protected:
    // Both arrows stay enabled at the ends of the range, since Checked() does the stopping.
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

private:
    TCSpinEdit* owner_;
};

TCSpinEdit::TCSpinEdit(TComponent* owner) : TWinControl(owner), spin_(new SpinBox(this))
{
    Attach(spin_);
    spin_->setKeyboardTracking(true);
    SetTextSilently("0");
    QObject::connect(spin_, &QSpinBox::textChanged, spin_, [this](const QString&) {
        if (syncing_) return;
        Dispatch([this] {
            if (OnChange) OnChange(this);
        });
    });
}

int TCSpinEdit::Value() const
{
    int value = 0;
    // Text that is no number yet, such as "" or "-", counts as the minimum.
    return TryStrToInt(Text(), value) ? value : min_;
}

std::string TCSpinEdit::Text() const { return spin_->cleanText().toStdString(); }

int TCSpinEdit::Checked(int value) const
{
    // Equal bounds mean no limit, so every value passes.
    if (max_ == min_) return value;
    if (value < min_) return min_;
    if (value > max_) return max_;
    return value;
}

void TCSpinEdit::SetTextSilently(const std::string& text)
{
    syncing_ = true;
    static_cast<SpinBox*>(spin_)->Edit()->setText(QString::fromStdString(text));
    syncing_ = false;
}

void TCSpinEdit::SetValue(int value)
{
    std::string text = std::to_string(Checked(value));
    if (text == Text()) return;
    SetTextSilently(text);
    if (OnChange && !Dying()) OnChange(this);
}

void TCSpinEdit::Step(int steps)
{
    // Worked out in 64 bits, so that a step up from INT_MAX is clamped instead of overflowing.
    const long long next = static_cast<long long>(Value()) + static_cast<long long>(steps) * Increment;
    Dispatch([&] { SetValue(static_cast<int>(std::clamp<long long>(next, INT_MIN, INT_MAX))); });
}

bool TCSpinEdit::HandleEvent(QEvent* event)
{
    if (event->type() == QEvent::KeyRelease && OnKeyUp && Enabled()) {
        // Qt codes from 0x100 up, such as those of the arrow keys, reach the handler as key 0.
        auto* e = static_cast<QKeyEvent*>(event);
        // Digits and letters have the same codes as the virtual keys.
        WORD key = e->key() > 0 && e->key() < 0x100 ? static_cast<WORD>(e->key()) : 0;
        TShiftState shift = 0;
        if (e->modifiers() & Qt::ShiftModifier) shift |= ssShift;
        if (e->modifiers() & Qt::AltModifier) shift |= ssAlt;
        if (e->modifiers() & Qt::ControlModifier) shift |= ssCtrl;
        Dispatch([&] { OnKeyUp(this, key, shift); });
    }
    // Leaving the edit brings a typed number back into the range.
    if (event->type() == QEvent::FocusOut && Checked(Value()) != Value()) Dispatch([this] { SetValue(Value()); });
    return TWinControl::HandleEvent(event);
}
