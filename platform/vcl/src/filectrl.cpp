/*
 * Shows a folder list and a drive box that can be linked. TDirectoryListBox holds one normalised
 * folder and builds its rows from it: the way down from the root, then the folders inside. Changes
 * of folder go through SetDirectory, which checks the folder before storing it. In TDriveComboBox
 * both user picks and SetDrive end in Choose, which passes the letter on to DirList. Signals are
 * blocked while either widget is refilled, so code changes do not look like user picks.
 */
#include "vcl/filectrl.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <QComboBox>
#include <QListWidget>
#include <QSignalBlocker>

#include "vcl/sysutils.h"
#include "win32/files.h"

namespace fs = std::filesystem;

namespace {

bool IsDrivePath(std::string_view path)
{
    // The cast matters: std::isalpha is undefined for negative char values. Only the first two
    // characters count, so a bare "C:" is a drive path too.
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

char SeparatorOf(std::string_view path) { return IsDrivePath(path) ? '\\' : '/'; }

// One spelling per folder: a drive path with back slashes and an upper-case
// letter, a host path with slashes; no trailing separator but at a root.
std::string Normalised(std::string_view path)
{
    // For example "c:/Temp/" becomes "C:\Temp", "c:" becomes "C:\", and "/home/" becomes "/home".
    // SetDirectory compares folders as plain strings and relies on this.
    std::string out(path);
    const char sep = SeparatorOf(out);
    std::replace(out.begin(), out.end(), sep == '\\' ? '/' : '\\', sep);
    if (IsDrivePath(out)) {
        out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
        if (out.size() == 2) out += '\\';
    }
    // Length of "C:\" or "/", which must keep its separator. Empty input stays empty and is left
    // for SetDirectory to reject.
    const size_t rootLength = IsDrivePath(out) ? 3 : 1;
    while (out.size() > rootLength && out.back() == sep) out.pop_back();
    return out;
}

std::string Joined(const std::string& folder, const std::string& name)
{
    const char sep = SeparatorOf(folder);
    // A root already ends in its separator, so "C:\" and "Temp" must not get a second one.
    return !folder.empty() && folder.back() == sep ? folder + name : folder + sep + name;
}

}  // namespace

// ---- TDirectoryListBox -------------------------------------------------------

TDirectoryListBox::TDirectoryListBox(TComponent* owner) : TWinControl(owner), list_(new QListWidget())
{
    Attach(list_);
    QObject::connect(list_, &QListWidget::itemDoubleClicked, list_, [this](QListWidgetItem* item) {
        // The row number is passed on rather than the item, because opening a folder clears the
        // list and deletes its items.
        const int index = list_->row(item);
        Dispatch([this, index] { OpenItem(index); });
    });
}

char TDirectoryListBox::Drive() const { return IsDrivePath(directory_) ? directory_[0] : 0; }

void TDirectoryListBox::SetDirectory(std::string_view directory)
{
    std::string folder = Normalised(directory);
    // Throws before anything is stored, so after a bad path the old folder and its rows remain.
    if (folder.empty() || !DirectoryExists(folder)) throw Exception("Invalid path: " + std::string(directory));
    const bool changed = folder != directory_;
    directory_ = folder;
    // Runs even for the same folder, which lets a caller refresh the rows by setting the directory
    // again. OnChange fires only for a different folder, after the rows are up to date.
    ReadFolders();
    if (changed && OnChange && !Dying()) OnChange(this);
}

void TDirectoryListBox::SetDrive(char drive)
{
    drive = static_cast<char>(std::toupper(static_cast<unsigned char>(drive)));
    // Choosing the current drive keeps the current folder instead of jumping to the root.
    if (drive == 0 || drive == Drive()) return;
    SetDirectory(std::string(1, drive) + ":\\");
}

void TDirectoryListBox::ReadFolders()
{
    items_.clear();
    ancestors_.clear();
    if (directory_.empty()) {
        level_ = -1;
        list_->clear();
        return;
    }
    // The way down from the root.
    const char sep = SeparatorOf(directory_);
    const size_t rootLength = IsDrivePath(directory_) ? 3 : 1;
    // For "C:\A\B" the loop leaves ancestors_ as "C:\", "C:\A", "C:\A\B", items_ as "C:\", "A",
    // "B", and level_ as 2.
    std::string path = directory_.substr(0, rootLength);
    ancestors_.push_back(path);
    items_.push_back(path);
    size_t start = rootLength;
    while (start < directory_.size()) {
        size_t end = directory_.find(sep, start);
        if (end == std::string::npos) end = directory_.size();
        std::string name = directory_.substr(start, end - start);
        path = Joined(path, name);
        ancestors_.push_back(path);
        items_.push_back(name);
        start = end + 1;
    }
    level_ = static_cast<int>(items_.size()) - 1;
    // The folders inside, in name order without regard to case.
    std::vector<std::string> children;
    // The error code forms keep an unreadable folder from throwing: reading stops and the rows
    // found so far stand. Each entry's type has its own error code, so one bad entry does not end
    // the loop.
    std::error_code ec;
    for (fs::directory_iterator it(vcl::HostPath(directory_), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError)) children.push_back(it->path().filename().string());
    }
    std::sort(children.begin(), children.end(),
              [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
    // Subfolders come after index level_ and have no entry in ancestors_; PathOf depends on this
    // split.
    items_.insert(items_.end(), children.begin(), children.end());

    QSignalBlocker blocker(list_);
    list_->clear();
    for (int i = 0; i < ItemCount(); ++i) {
        // Ancestors step in by one level each and all subfolders share the next one. With level_ 2
        // the rows are indented 0, 2, 4, then 6 spaces.
        const int depth = std::min(i, level_ + 1);
        list_->addItem(QString(depth * 2, ' ') + QString::fromStdString(items_[static_cast<size_t>(i)]));
    }
    list_->setCurrentRow(level_);
}

std::string TDirectoryListBox::PathOf(int index) const
{
    // An ancestor row has its full path stored; a subfolder row is joined to the current folder.
    // An index out of range makes at() throw.
    if (index <= level_) return ancestors_.at(static_cast<size_t>(index));
    return Joined(directory_, items_.at(static_cast<size_t>(index)));
}

void TDirectoryListBox::OpenItem(int index)
{
    if (index < 0 || index >= ItemCount()) return;
    SetDirectory(PathOf(index));
}

// ---- TDriveComboBox -----------------------------------------------------------

TDriveComboBox::TDriveComboBox(TComponent* owner) : TWinControl(owner), combo_(new QComboBox())
{
    Attach(combo_);
    QObject::connect(combo_, &QComboBox::activated, combo_, [this](int index) {
        if (index < 0 || index >= ItemCount()) return;
        // Copies the letter first, so a later rebuild of letters_ cannot change which drive was
        // picked.
        const char drive = letters_[static_cast<size_t>(index)];
        Dispatch([this, drive] { Choose(drive); });
    });
    ReadDrives();
}

std::string TDriveComboBox::Item(int index) const
{
    const char letter = letters_.at(static_cast<size_t>(index));
    const std::string& label = labels_.at(static_cast<size_t>(index));
    // Gives "C: [DATA]" with a label and "C:" without, before the case is applied to the whole
    // text.
    std::string text = std::string(1, letter) + ":" + (label.empty() ? "" : " [" + label + "]");
    return textCase_ == tcUpperCase ? UpperCase(text) : LowerCase(text);
}

std::string TDriveComboBox::Text() const
{
    auto it = std::find(letters_.begin(), letters_.end(), drive_);
    return it == letters_.end() ? std::string() : Item(static_cast<int>(it - letters_.begin()));
}

void TDriveComboBox::SetTextCase(TTextCase textCase)
{
    textCase_ = textCase;
    // The combo box holds finished texts, so a new case means filling it again.
    ReadDrives();
}

void TDriveComboBox::ReadDrives()
{
    letters_.clear();
    labels_.clear();
    const DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        // Bit 0 stands for A, so a mask of 12 (binary 1100) lists C and D.
        if (!(drives & (1u << i))) continue;
        const char letter = static_cast<char>('A' + i);
        const std::string root = std::string(1, letter) + ":\\";
        char label[MAX_PATH + 1] = {};
        // A drive whose volume can't be read, such as an empty card reader, stays in the list
        // without a label. letters_ and labels_ must keep the same length and order.
        if (!GetVolumeInformationA(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0)) label[0] = 0;
        letters_.push_back(letter);
        labels_.push_back(label);
    }
    QSignalBlocker blocker(combo_);
    combo_->clear();
    for (int i = 0; i < ItemCount(); ++i) combo_->addItem(QString::fromStdString(Item(i)));
    auto it = std::find(letters_.begin(), letters_.end(), drive_);
    // The selection survives a re-read while its drive is still there; otherwise nothing is
    // selected.
    if (it == letters_.end()) drive_ = 0;
    combo_->setCurrentIndex(it == letters_.end() ? -1 : static_cast<int>(it - letters_.begin()));
}

void TDriveComboBox::SetDrive(char drive) { Choose(static_cast<char>(std::toupper(static_cast<unsigned char>(drive)))); }

void TDriveComboBox::Choose(char drive)
{
    auto it = std::find(letters_.begin(), letters_.end(), drive);
    // A letter that is not in the list clears the selection: drive 0, combo index -1.
    if (it == letters_.end()) drive = 0;
    const bool changed = drive != drive_;
    drive_ = drive;
    {
        QSignalBlocker blocker(combo_);
        combo_->setCurrentIndex(it == letters_.end() ? -1 : static_cast<int>(it - letters_.begin()));
    }
    // Skipped when the list is already on this drive, so its folder is not reset to the root.
    if (DirList && drive != 0 && DirList->Drive() != drive) DirList->SetDrive(drive);
    if (changed && OnChange && !Dying()) OnChange(this);
}
