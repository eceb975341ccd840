/*
 * Shows a download's progress in a modeless dialog that keeps its owner window disabled. Create
 * disables the owner and builds the window; DestroyWindow undoes both. Range and position live in
 * members, so they can be set before the window exists, and OnInitDialog hands them to the bar.
 * SetPos and CheckCancelButton pump the messages, so a long download must keep calling them for
 * clicks and repaints to be handled.
 */
#include "DownloadProgressDialog.h"

#include <QCoreApplication>

#include "StillSourceResources.h"

namespace {

// GetParent gives the owner of an owned popup, so the walk climbs through owners too; null gives
// null.
HWND TopLevelOwner(HWND window)
{
    HWND top = window;
    for (HWND up = window ? GetParent(window) : nullptr; up != nullptr; up = GetParent(up)) top = up;
    return top;
}

}  // namespace

CDownloadProgressDialog::CDownloadProgressDialog(UINT captionId)
    : m_captionId(captionId != 0 ? captionId : IDS_DOWNLOAD_IN_PROGRESS)
{
}

CDownloadProgressDialog::~CDownloadProgressDialog()
{
    if (m_hWnd) DestroyWindow();
}

BOOL CDownloadProgressDialog::Create(HWND parent)
{
    HWND owner = TopLevelOwner(parent);
    // An owner that is already disabled isn't recorded, so DestroyWindow won't enable a window
    // that someone else disabled.
    if (owner && ::IsWindowEnabled(owner)) {
        ::EnableWindow(owner, FALSE);
        m_disabledOwner = owner;
    }
    if (!CDialog::Create(IDD_DOWNLOAD_PROGRESS, parent)) {
        if (m_disabledOwner) ::EnableWindow(m_disabledOwner, TRUE);
        m_disabledOwner = nullptr;
        return FALSE;
    }
    ShowWindow(SW_SHOWNORMAL);
    return TRUE;
}

BOOL CDownloadProgressDialog::DestroyWindow()
{
    // The owner is enabled before the dialog goes: Windows can't activate a disabled window and
    // would activate another one instead.
    if (m_disabledOwner) {
        ::EnableWindow(m_disabledOwner, TRUE);
        m_disabledOwner = nullptr;
    }
    return CDialog::DestroyWindow();
}

BOOL CDownloadProgressDialog::OnInitDialog()
{
    m_progress.SubclassDlgItem(IDC_PROGRESS_BAR, this);
    m_progress.SetStep(m_step);
    UpdateBar();
    SetWindowText(AfxLoadString(m_captionId));
    return TRUE;
}

void CDownloadProgressDialog::OnCancel() { m_cancel = true; }

void CDownloadProgressDialog::UpdateBar()
{
    if (m_progress.m_hWnd == nullptr) return;
    m_progress.SetRange32(m_lower, m_upper);
    m_progress.SetPos(m_position);
}

void CDownloadProgressDialog::SetRange(int lower, int upper)
{
    m_lower = lower;
    m_upper = upper;
    if (m_position < lower || m_position > upper) m_position = lower;
    UpdateBar();
}

int CDownloadProgressDialog::SetPos(int position)
{
    PumpMessages();
    const int previous = m_position;
    m_position = position;
    UpdateBar();
    return previous;
}

void CDownloadProgressDialog::SetStatus(const std::string& text) { SetDlgItemText(IDC_PROGRESS_TEXT, text); }

bool CDownloadProgressDialog::CheckCancelButton(bool clear)
{
    PumpMessages();
    const bool cancelled = m_cancel;
    if (clear) m_cancel = false;
    return cancelled;
}

void CDownloadProgressDialog::PumpMessages()
{
    // Qt's own events (a click on Cancel on a real screen) first, then the
    // thread's messages.
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // m_hWnd is read anew for each message, as a dispatched one may destroy the dialog.
        if (m_hWnd && IsDialogMessageA(m_hWnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}
