/*
 * Puts VCL-style controls on top of Qt widgets: a widget goes to Attach() on construction, and
 * signals of user actions run through Dispatch() to Click() or OnChange. Changes made by the
 * program keep Qt's signals from reaching those handlers; TEdit, TCheckBox and TRadioButton then
 * raise the event themselves, unless the control is dying. Ticks are held twice, in checked_ and
 * in the Qt button, and ChangeTick() moves both together.
 */
#include "vcl/stdctrls.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>

#include "vcl/forms.h"

namespace {

// A label shows "&x" as an underlined x and "&&" as "&"; Qt labels show
// text as it stands.
QString LabelText(std::string_view caption)
{
    // Drops an '&' and copies the next character unread: "&Save" gives "Save" and "A && B" gives
    // "A & B". An '&' at the very end has nothing to mark and stays.
    std::string out;
    for (size_t i = 0; i < caption.size(); ++i) {
        if (caption[i] == '&' && i + 1 < caption.size()) ++i;
        out += caption[i];
    }
    return QString::fromStdString(out);
}

}  // namespace

// ---- TLabel ----------------------------------------------------------------

TLabel::TLabel(TComponent* owner) : TControl(owner), label_(new QLabel())
{
    Attach(label_);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SetParentColor(true);
}

void TLabel::SetCaption(std::string_view caption)
{
    TControl::SetCaption(caption);
    label_->setText(LabelText(caption));
}

void TLabel::SetAlignment(TAlignment alignment)
{
    alignment_ = alignment;
    // Qt takes both directions in one value, so the top alignment has to be given again with each
    // change.
    Qt::Alignment h = alignment == taCenter ? Qt::AlignHCenter : alignment == taRightJustify ? Qt::AlignRight : Qt::AlignLeft;
    label_->setAlignment(h | Qt::AlignTop);
}

void TLabel::SetWordWrap(bool wrap) { label_->setWordWrap(wrap); }

// ---- TButton ---------------------------------------------------------------

TButton::TButton(TComponent* owner) : TWinControl(owner), button_(new QPushButton())
{
    Attach(button_);
    // The widget is also the context object, so the connection ends when the widget is destroyed.
    QObject::connect(button_, &QPushButton::clicked, button_, [this] { Dispatch([this] { Click(); }); });
}

void TButton::SetCaption(std::string_view caption)
{
    TControl::SetCaption(caption);
    // The '&' stays in, because Qt buttons read it as a shortcut mark themselves.
    button_->setText(QString::fromStdString(std::string(caption)));
}

void TButton::Click()
{
    // Set before TControl::Click(), so that code run by the click finds the form's result in
    // place. A result of 0 leaves the form alone.
    if (ModalResult != 0)
        if (TForm* form = ParentForm()) form->ModalResult = ModalResult;
    TControl::Click();
}

// ---- TButtonControl --------------------------------------------------------

TButtonControl::TButtonControl(TComponent* owner, QAbstractButton* button) : TWinControl(owner), button_(button)
{
    Attach(button_);
}

void TButtonControl::SetCaption(std::string_view caption)
{
    TControl::SetCaption(caption);
    button_->setText(QString::fromStdString(std::string(caption)));
}

bool TButtonControl::ChangeTick(bool checked)
{
    // The return value tells callers whether anything changed, which keeps setting the same state
    // from raising a second Click().
    if (checked == checked_) return false;
    checked_ = checked;
    QSignalBlocker blocker(button_);
    button_->setChecked(checked);
    return true;
}

// ---- TCheckBox -------------------------------------------------------------

TCheckBox::TCheckBox(TComponent* owner) : TButtonControl(owner, new QCheckBox())
{
    // Qt has flipped its box before this signal comes, so only checked_ has to follow, and it does
    // so before Click() runs.
    QObject::connect(button_, &QAbstractButton::clicked, button_, [this](bool checked) {
        if (checked == checked_) return;
        checked_ = checked;
        Dispatch([this] { Click(); });
    });
}

void TCheckBox::SetChecked(bool checked)
{
    if (ChangeTick(checked) && !Dying()) Click();
}

// ---- TRadioButton ----------------------------------------------------------

TRadioButton::TRadioButton(TComponent* owner) : TButtonControl(owner, new QRadioButton())
{
    // The group's rule is kept here, so that unticking never runs a handler.
    button_->setAutoExclusive(false);
    // checked_ still holds the state before the click. With auto-exclusion off, Qt unticks a
    // ticked button when it is clicked again, so the tick is put back and no event follows.
    QObject::connect(button_, &QAbstractButton::clicked, button_, [this](bool) {
        if (checked_) {
            QSignalBlocker blocker(button_);
            button_->setChecked(true);
            return;
        }
        Dispatch([this] { SetChecked(true); });
    });
}

void TRadioButton::SetChecked(bool checked)
{
    // Unticking ends here: the siblings keep their state and Click() is not called.
    if (!ChangeTick(checked) || !checked) return;
    if (TWinControl* parent = Parent()) {
        for (int i = 0; i < parent->ControlCount(); ++i) {
            // The radio buttons directly under one parent form a group. They are unticked through
            // ChangeTick(), without a Click() of their own, and before this button's Click(), so a
            // handler sees one tick in the group.
            auto* sibling = dynamic_cast<TRadioButton*>(parent->Controls(i));
            if (sibling && sibling != this) sibling->ChangeTick(false);
        }
    }
    if (!Dying()) Click();
}

// ---- TComboBox -------------------------------------------------------------

TComboBox::TComboBox(TComponent* owner) : TWinControl(owner), combo_(new QComboBox())
{
    Attach(combo_);
    combo_->setEditable(true);
    // Enter in the edit part would otherwise add the typed text to the list.
    combo_->setInsertPolicy(QComboBox::NoInsert);
    // Qt sends activated for the user's choice alone, even when the same item is chosen again.
    QObject::connect(combo_, &QComboBox::activated, combo_, [this](int) {
        Dispatch([this] {
            if (OnChange) OnChange(this);
        });
    });
    ConnectEdit();
}

// Needed after each switch to an editable box, since Qt makes a new line edit then and the old
// connection is gone with the old one.
void TComboBox::ConnectEdit()
{
    // Typing in the edit part is a change by the user too.
    QObject::connect(combo_->lineEdit(), &QLineEdit::textEdited, combo_, [this](const QString&) {
        Dispatch([this] {
            if (OnChange) OnChange(this);
        });
    });
}

void TComboBox::SetStyle(TComboBoxStyle style)
{
    if (style == style_) return;
    style_ = style;
    QSignalBlocker blocker(combo_);
    int index = combo_->currentIndex();
    combo_->setEditable(style == csDropDown);
    if (style == csDropDown) ConnectEdit();
    combo_->setCurrentIndex(index);
}

int TComboBox::ItemCount() const { return combo_->count(); }

std::string TComboBox::Item(int index) const
{
    if (index < 0 || index >= combo_->count()) throw Exception("List index out of bounds (" + std::to_string(index) + ")");
    return combo_->itemText(index).toStdString();
}

void TComboBox::AddItem(std::string_view text)
{
    QSignalBlocker blocker(combo_);
    // Qt may select the first item added to an empty list, so the index and the typed text are
    // noted here and put back afterwards.
    int index = combo_->currentIndex();
    QString edit = combo_->isEditable() ? combo_->currentText() : QString();
    combo_->addItem(QString::fromStdString(std::string(text)));
    // Adding an item never selects it.
    combo_->setCurrentIndex(index);
    // Going back to index -1 can clear the edit part, so what was typed is written again.
    if (index < 0 && combo_->isEditable()) combo_->setEditText(edit);
}

void TComboBox::ClearItems()
{
    QSignalBlocker blocker(combo_);
    combo_->clear();
}

int TComboBox::IndexOfItem(std::string_view text) const
{
    for (int i = 0; i < combo_->count(); ++i)
        if (SameText(combo_->itemText(i).toStdString(), text)) return i;
    return -1;
}

int TComboBox::ItemIndex() const { return combo_->currentIndex(); }

void TComboBox::SetItemIndex(int index)
{
    // An index out of range clears the selection quietly, whereas Item() throws for one.
    if (index < -1 || index >= combo_->count()) index = -1;
    QSignalBlocker blocker(combo_);
    combo_->setCurrentIndex(index);
    // The index may have been -1 already with typed text showing, so the text is cleared
    // separately.
    if (index < 0 && combo_->isEditable()) combo_->setEditText(QString());
}

std::string TComboBox::Text() const { return combo_->currentText().toStdString(); }

void TComboBox::SetText(std::string_view text)
{
    QSignalBlocker blocker(combo_);
    QString t = QString::fromStdString(std::string(text));
    if (combo_->isEditable()) {
        // An exact match selects its item and other text gives index -1. The text is set last,
        // because changing the index overwrites the edit part.
        int index = combo_->findText(t, Qt::MatchFixedString | Qt::MatchCaseSensitive);
        combo_->setCurrentIndex(index);
        combo_->setEditText(t);
    } else {
        // Without an edit part the box can show only its items: case is ignored, and text that
        // matches none leaves nothing selected.
        combo_->setCurrentIndex(combo_->findText(t, Qt::MatchFixedString));
    }
}

// ---- TEdit -----------------------------------------------------------------

TEdit::TEdit(TComponent* owner) : TWinControl(owner), edit_(new QLineEdit())
{
    Attach(edit_);
    QObject::connect(edit_, &QLineEdit::textEdited, edit_, [this](const QString&) {
        Dispatch([this] {
            if (OnChange) OnChange(this);
        });
    });
}

std::string TEdit::Text() const { return edit_->text().toStdString(); }

void TEdit::SetText(std::string_view text)
{
    QString t = QString::fromStdString(std::string(text));
    // Cut before the comparison, so that a text which differs only beyond the limit raises no
    // OnChange. With a limit of 3, "abcd" equals a present "abc".
    if (maxLength_ > 0) t.truncate(maxLength_);
    if (t == edit_->text()) return;
    {
        // The block ends with this scope, so the signals work again when OnChange runs.
        QSignalBlocker blocker(edit_);
        edit_->setText(t);
    }
    if (OnChange && !Dying()) OnChange(this);
}

void TEdit::SetMaxLength(int length)
{
    maxLength_ = length;
    // 0 or less lifts the limit, and 32767 is the line edit's own default.
    edit_->setMaxLength(length > 0 ? length : 32767);
}

// ---- TGroupBox -------------------------------------------------------------

TGroupBox::TGroupBox(TComponent* owner) : TWinControl(owner), group_(new QGroupBox())
{
    Attach(group_);
}

void TGroupBox::SetCaption(std::string_view caption)
{
    TControl::SetCaption(caption);
    group_->setTitle(LabelText(caption));
}
