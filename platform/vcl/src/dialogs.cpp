/*
 * Asks the user for a file name or a line of text, through an installed callback or, without one,
 * through a Qt dialog. TOpenDialog::Execute and InputQuery look for their callback first and start
 * Qt only when none is set. On Qt's offscreen platform nobody could answer, so they print the
 * question to stderr and abort. FileName and the caller's value are written only once the prompt
 * has been accepted.
 */
#include "vcl/dialogs.h"

#include <cstdio>
#include <cstdlib>

#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QStringList>

#include "vcl/forms.h"
#include "vcl/sysutils.h"
#include "window_bridge.h"

namespace {

// A function-local static is built on first use, so an answerer can be installed even from another
// file's static initialiser.
vcl::TInputQueryAnswerer& Answerer()
{
    static vcl::TInputQueryAnswerer answerer;
    return answerer;
}

vcl::TFileDialogAnswerer& FileAnswerer()
{
    static vcl::TFileDialogAnswerer answerer;
    return answerer;
}

[[noreturn]] void Unanswered(const char* what, const std::string& caption)
{
    std::fprintf(stderr, "unanswered %s \"%s\"\n", what, caption.c_str());
    std::abort();
}

// "Text|*.a;*.b|More|*.c" as Qt writes it: "Text (*.a *.b);;More (*.c)".
QString QtFilter(const std::string& filter)
{
    QStringList parts = QString::fromStdString(filter).split('|');
    QStringList out;
    // Fields are taken in pairs, so a last label without patterns is dropped: "Text|*.a|More"
    // gives "Text (*.a)". An empty filter gives an empty string.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        out << parts[i] + " (" + patterns + ")";
    }
    return out.join(";;");
}

std::string WithoutDot(const std::string& extension)
{
    return !extension.empty() && extension[0] == '.' ? extension.substr(1) : extension;
}

}  // namespace

bool TOpenDialog::Execute()
{
    const std::string title = !Title.empty() ? Title : Saving() ? "Save As" : "Open";
    if (!FileAnswerer()) {
        vcl::detail::EnsureQt();
        if (QGuiApplication::platformName() == "offscreen") Unanswered(Saving() ? "save dialog" : "open dialog", title);
        QFileDialog dialog(nullptr, QString::fromStdString(title),
                           QString::fromStdString(vcl::HostPath(InitialDir).string()), QtFilter(Filter));
        dialog.setAcceptMode(Saving() ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::AnyFile);
        if (!DefaultExt.empty()) dialog.setDefaultSuffix(QString::fromStdString(WithoutDot(DefaultExt)));
        // Qt confirms overwriting by default in save mode, so a missing flag has to switch that
        // off.
        if (!(Options & ofOverwritePrompt)) dialog.setOption(QFileDialog::DontConfirmOverwrite);
        if (!FileName.empty()) dialog.selectFile(QString::fromStdString(ExtractFileName(FileName)));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
        FileName = dialog.selectedFiles().front().toStdString();
        return true;
    }
    vcl::TFileDialogRequest request{Saving(), title, Filter, DefaultExt, InitialDir, FileName, Options};
    // The answerer starts from the current FileName; one that leaves it alone accepts it.
    std::string name = FileName;
    if (!FileAnswerer()(request, name) || name.empty()) return false;
    // A name without a drive or root lies in the dialog's folder.
    const bool full = name[0] == '\\' || name[0] == '/' || (name.size() >= 2 && name[1] == ':');
    if (!full && !InitialDir.empty()) {
        // The folder's own style picks the separator: "/tmp" gives "/tmp/a.txt", "D:\logs" gives
        // "D:\logs\a.txt".
        const bool host = InitialDir.find('/') != std::string::npos && InitialDir.find('\\') == std::string::npos;
        std::string folder = InitialDir;
        if (folder.back() != '/' && folder.back() != '\\') folder += host ? '/' : '\\';
        name = folder + name;
    }
    // The default extension goes on before the overwrite check, so the check sees the final name:
    // "report" with ".txt" or "txt" becomes "report.txt".
    if (ExtractFileExt(name).empty() && !DefaultExt.empty()) name += "." + WithoutDot(DefaultExt);
    // No Qt dialog has asked on this path. Any answer but Yes leaves FileName as it was.
    if (Saving() && (Options & ofOverwritePrompt) && FileExists(name) &&
        Application->MessageBox(ExtractFileName(name) + " already exists.\nDo you want to replace it?", title,
                                MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
        return false;
    FileName = name;
    return true;
}

bool InputQuery(std::string_view caption, std::string_view prompt, std::string& value)
{
    vcl::TInputQueryRequest request{std::string(caption), std::string(prompt), value};
    if (Answerer()) {
        // The answerer edits a copy, so a refusal leaves the caller's value untouched.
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
    // Tells Cancel apart from an accepted empty text, since getText returns an empty string for
    // both.
    bool ok = false;
    QString answer = QInputDialog::getText(nullptr, QString::fromStdString(request.Caption),
                                           QString::fromStdString(request.Prompt), QLineEdit::Normal,
                                           QString::fromStdString(request.Value), &ok);
    if (!ok) return false;
    value = answer.toStdString();
    return true;
}

namespace vcl {

// Hands back the previous answerer so that the caller can restore it. Installing an empty one
// brings the Qt input box back.
TInputQueryAnswerer SetInputQueryAnswerer(TInputQueryAnswerer answerer)
{
    TInputQueryAnswerer previous = std::move(Answerer());
    Answerer() = std::move(answerer);
    return previous;
}

TFileDialogAnswerer SetFileDialogAnswerer(TFileDialogAnswerer answerer)
{
    TFileDialogAnswerer previous = std::move(FileAnswerer());
    FileAnswerer() = std::move(answerer);
    return previous;
}

}  // namespace vcl
