/*
 * Joins Win32-style windows to Qt widgets. Attach stores a CWnd's address in its window's
 * GWLP_USERDATA slot, and AfxWndProc reads it back to pass messages to the virtual WindowProc.
 * Changes of text, enabling and visibility are made on the window first and reach the widget when
 * the resulting message arrives in WindowProc. WM_NCDESTROY ends the link through Detach and
 * PostNcDestroy. Message boxes share one path, which asks an installed answerer before it shows a
 * Qt box.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <mutex>

#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"
#include "mfc_internal.h"

// ---- the application object ----

namespace {

// The application object's name: the caption of AfxMessageBox.
std::string& ApplicationName()
{
    // Never freed, so the name is still there while other static objects are destroyed; made on
    // first use, so a global CWinApp can set it during start-up.
    static std::string* name = new std::string;
    return *name;
}

struct Answerer {
    std::mutex lock;
    mfc::MessageBoxAnswerer answerer;  // guarded by lock
};

Answerer& Answerers()
{
    static Answerer* answerer = new Answerer;
    return *answerer;
}

// Qt's box with the buttons and icon of `type`, modal over `owner`.
int ShowMessageBox(QWidget* owner, const std::string& text, const std::string& caption, UINT type)
{
    mfc::MessageBoxRequest request{text, caption, type};
    mfc::MessageBoxAnswerer answerer;
    {
        Answerer& a = Answerers();
        // The answerer is copied under the lock and called after it is released, so it may itself
        // call SetMessageBoxAnswerer without deadlock.
        std::lock_guard hold(a.lock);
        answerer = a.answerer;
    }
    if (answerer) return answerer(request);

    mfc::EnsureQt();
    QMessageBox box(owner);
    box.setWindowTitle(QString::fromUtf8(caption.c_str()));
    box.setText(QString::fromUtf8(text.c_str()));
    // Bits 4 to 7 of `type` pick the icon and bits 0 to 3 the buttons: MB_YESNO | MB_ICONQUESTION
    // is 0x24, so 0x20 gives the question icon and 0x04 gives Yes and No.
    switch (type & 0xF0) {
    case MB_ICONHAND:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONEXCLAMATION:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONASTERISK:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    struct Choice {
        QMessageBox::StandardButton button;
        int id;
    };
    // The order counts: the first choice becomes the default button and the last one the answer to
    // Escape.
    std::vector<Choice> choices;
    switch (type & 0x0F) {
    case MB_OKCANCEL:
        choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
        break;
    default:
        choices = {{QMessageBox::Ok, IDOK}};
        break;
    }
    QMessageBox::StandardButtons buttons;
    for (const Choice& c : choices) buttons |= c.button;
    box.setStandardButtons(buttons);
    box.setDefaultButton(choices.front().button);
    // Escape and the close box give the last button (Cancel, No) as on
    // Windows, or OK when it is the only one.
    box.setEscapeButton(choices.back().button);
    // exec() returns Qt's button value, which has to be turned back into the Win32 id that callers
    // compare with.
    const int pressed = box.exec();
    for (const Choice& c : choices)
        if (pressed == c.button) return c.id;
    return choices.back().id;
}

}  // namespace

// A null name counts as empty, and an empty name leaves the one set earlier in place.
CWinApp::CWinApp(const char* appName) : m_appName(appName ? appName : "")
{
    if (!m_appName.empty()) ApplicationName() = m_appName;
}
CWinApp::~CWinApp() = default;

int AfxMessageBox(const std::string& text, UINT type) { return ShowMessageBox(nullptr, text, ApplicationName(), type); }

namespace mfc {

// Hands back the previous answerer so that a caller can restore it; an empty one brings the Qt box
// back.
MessageBoxAnswerer SetMessageBoxAnswerer(MessageBoxAnswerer answerer)
{
    Answerer& a = Answerers();
    std::lock_guard hold(a.lock);
    MessageBoxAnswerer previous = std::move(a.answerer);
    a.answerer = std::move(answerer);
    return previous;
}

}  // namespace mfc

// ---- windows ----

LPCSTR AfxWndClass()
{
    // A static local runs its initialiser once, even with several threads, so the class is
    // registered on the first call only.
    static const bool registered = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = AfxWndProc;
        windowClass.lpszClassName = "AfxWnd";
        return RegisterClassA(&windowClass) != 0;
    }();
    (void)registered;
    return "AfxWnd";
}

LRESULT CALLBACK AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* wnd = reinterpret_cast<CWnd*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // Messages sent during CreateWindowEx, before Attach has filled the slot, find null here and
    // get the default handling.
    if (wnd == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    // The last message a window gets. WindowProc runs while m_hWnd is still set, then Detach cuts
    // the link. PostNcDestroy comes last because an override may delete the object, so `wnd` must
    // not be touched after it.
    if (message == WM_NCDESTROY) {
        wnd->WindowProc(message, wParam, lParam);
        wnd->Detach();
        wnd->PostNcDestroy();
        return 0;
    }
    return wnd->WindowProc(message, wParam, lParam);
}

CWnd::CWnd() = default;

CWnd::~CWnd()
{
    // An object that goes before its window takes the window with it.
    if (m_hWnd && IsWindow(m_hWnd)) {
        // DestroyWindow sends WM_NCDESTROY, whose Detach deletes the widget and nulls m_widget, so
        // the last line then finds nothing to do. An object that doesn't own its widget only
        // clears the slot, so that later messages don't reach a dead object.
        if (m_ownsWidget) {
            ::DestroyWindow(m_hWnd);
        } else {
            SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, 0);
        }
    }
    if (m_widget && m_ownsWidget) mfc::detail::DeleteWidget(m_widget);
}

CWnd* CWnd::FromHandle(HWND window)
{
    if (window == nullptr || !IsWindow(window)) return nullptr;
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    // Windows of other classes may keep anything in their user data, so the slot is read as a CWnd
    // only for this class. The result is still null when no object is attached.
    if (std::string(name) != "AfxWnd") return nullptr;
    return reinterpret_cast<CWnd*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

// Overwrites what the object held without releasing it, so call it on an object that holds
// nothing.
void CWnd::Attach(HWND window, QWidget* widget, bool ownsWidget)
{
    m_hWnd = window;
    m_widget = widget;
    m_ownsWidget = ownsWidget;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// Leaves the window itself alive. A second call does nothing, since the members are null by then.
void CWnd::Detach()
{
    if (m_hWnd && IsWindow(m_hWnd)) SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, 0);
    m_hWnd = nullptr;
    if (m_widget && m_ownsWidget) mfc::detail::DeleteWidget(m_widget);
    m_widget = nullptr;
    m_ownsWidget = false;
}

BOOL CWnd::ShowWindow(int command) { return m_hWnd ? ::ShowWindow(m_hWnd, command) : FALSE; }
BOOL CWnd::IsWindowVisible() const { return m_hWnd ? ::IsWindowVisible(m_hWnd) : FALSE; }
BOOL CWnd::EnableWindow(BOOL enable) { return m_hWnd ? ::EnableWindow(m_hWnd, enable) : FALSE; }
BOOL CWnd::IsWindowEnabled() const { return m_hWnd ? ::IsWindowEnabled(m_hWnd) : FALSE; }

void CWnd::SetWindowText(const std::string& text)
{
    if (m_hWnd) SetWindowTextA(m_hWnd, text.c_str());
}

std::string CWnd::GetWindowText() const
{
    if (m_hWnd == nullptr) return {};
    // One byte more for the terminator, which GetWindowTextA counts in the size but not in its
    // result: "Off" needs 4 bytes, returns 3 and is cut to 3.
    std::string text(static_cast<size_t>(GetWindowTextLengthA(m_hWnd)) + 1, '\0');
    int length = GetWindowTextA(m_hWnd, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(length > 0 ? length : 0));
    return text;
}

int CWnd::GetDlgCtrlID() const { return m_hWnd ? ::GetDlgCtrlID(m_hWnd) : 0; }

CWnd* CWnd::GetDlgItem(int id) const
{
    HWND control = mfc::detail::FindChild(m_hWnd, id);
    return control ? FromHandle(control) : nullptr;
}

void CWnd::SetDlgItemText(int id, const std::string& text)
{
    if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

std::string CWnd::GetDlgItemText(int id) const
{
    CWnd* item = GetDlgItem(id);
    return item ? item->GetWindowText() : std::string();
}

// Moves a control's window and widget from the object that holds them to this one. Gives TRUE as
// well when this object already has the control, and FALSE without a parent or control.
BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    CWnd* current = parent ? parent->GetDlgItem(static_cast<int>(id)) : nullptr;
    if (current == nullptr || current == this) return current == this;
    HWND window = current->m_hWnd;
    QWidget* widget = current->m_widget;
    // Emptied first, since the old object is erased from the dialog below and its destructor would
    // otherwise destroy the window.
    current->m_hWnd = nullptr;
    current->m_widget = nullptr;
    Attach(window, widget, false);
    if (auto* dialog = dynamic_cast<CDialog*>(parent))
        std::erase_if(dialog->m_controls, [current](const auto& c) { return c.get() == current; });
    return TRUE;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return m_hWnd ? SendMessageA(m_hWnd, message, wParam, lParam) : 0;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return m_hWnd ? PostMessageA(m_hWnd, message, wParam, lParam) : FALSE;
}

void CWnd::Invalidate()
{
    if (m_widget) m_widget->update();
}

void CWnd::GetClientRect(RECT* rect) const
{
    if (rect == nullptr) return;
    *rect = RECT{0, 0, 0, 0};
    if (m_widget == nullptr) return;
    // A frame's border is not part of what is drawn inside it.
    const auto* frame = qobject_cast<const QFrame*>(m_widget);
    // Only the size is reported, so left and top stay 0: a 100 by 50 frame with a 1 pixel border
    // gives right 98 and bottom 48.
    const QRect inside = frame ? frame->contentsRect() : m_widget->rect();
    rect->right = inside.width();
    rect->bottom = inside.height();
}

int CWnd::MessageBox(const std::string& text, const std::string& caption, UINT type)
{
    QWidget* owner = m_widget ? m_widget->window() : nullptr;
    return ShowMessageBox(owner, text, caption.empty() ? std::string("Error") : caption, type);
}

BOOL CWnd::DestroyWindow()
{
    if (m_hWnd == nullptr) return FALSE;
    // WM_NCDESTROY arrives before this returns, so m_hWnd is already null and PostNcDestroy has
    // run; use no member afterwards.
    return ::DestroyWindow(m_hWnd);
}

// FALSE means not handled, which sends WindowProc on to DefWindowProcA.
BOOL CWnd::OnCommand(WPARAM, LPARAM) { return FALSE; }
BOOL CWnd::OnNotify(WPARAM, LPARAM, LRESULT*) { return FALSE; }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (OnCommand(wParam, lParam)) return 0;
        break;
    case WM_NOTIFY: {
        LRESULT result = 0;
        if (OnNotify(wParam, lParam, &result)) return result;
        break;
    }
    case WM_ENABLE:
        if (m_widget) m_widget->setEnabled(wParam != 0);
        return 0;
    case WM_SHOWWINDOW:
        if (m_widget) m_widget->setVisible(wParam != 0);
        return 0;
    case WM_SETTEXT: {
        // The default handling stores the text in the window, where GetWindowText reads it; the
        // widget then gets a copy in whichever way its type shows text.
        LRESULT result = DefWindowProcA(m_hWnd, message, wParam, lParam);
        const QString text = QString::fromUtf8(reinterpret_cast<const char*>(lParam));
        if (auto* button = qobject_cast<QAbstractButton*>(m_widget))
            button->setText(text);
        else if (auto* label = qobject_cast<QLabel*>(m_widget))
            label->setText(text);
        else if (auto* group = qobject_cast<QGroupBox*>(m_widget))
            group->setTitle(text);
        else if (m_widget && m_widget->isWindow())
            m_widget->setWindowTitle(text);
        return result;
    }
    default:
        break;
    }
    return DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// ---- static controls ----

void CStatic::SetBitmap(const CBitmap* bitmap)
{
    auto* label = qobject_cast<QLabel*>(GetWidget());
    if (label == nullptr) return;
    if (bitmap == nullptr || !bitmap->IsLoaded()) {
        label->clear();
        return;
    }
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setPixmap(QPixmap::fromImage(bitmap->Image()));
}

// ---- the wait cursor ----

CWaitCursor::CWaitCursor()
{
    // Qt stacks override cursors, so nested objects work as long as each push has its pop in the
    // destructor. A plain QCoreApplication has no cursor to set.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::setOverrideCursor(Qt::WaitCursor);
}

CWaitCursor::~CWaitCursor()
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::restoreOverrideCursor();
}

// ---- buttons ----

int CButton::GetCheck() const
{
    auto* button = qobject_cast<QAbstractButton*>(GetWidget());
    return button && button->isChecked() ? 1 : 0;
}

void CButton::SetCheck(int check)
{
    // Any nonzero value checks the button, so SetCheck(2) reads back as 1.
    if (auto* button = qobject_cast<QAbstractButton*>(GetWidget())) button->setChecked(check != 0);
}
