// Queries on a database alias, over SQLite.
//
// Every statement runs as the programs write it: Close, SQL->Clear,
// SQL->Add, then Open (a select: the query then stands on its first row) or
// ExecSQL (anything else). Parameters written ":name" in the text are
// bound, never pasted into it; ParamByName sets their values before Open or
// ExecSQL. Rows come back in the order the statement gives: a select
// without "Order By" on a table returns the table's order (its rows in the
// order they were inserted).
//
// A query never creates a database or a table: an undefined alias, a
// missing database file, a missing table or any other error of the
// database raises EDBEngineError with the database's own message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vcl/classes.h"
#include "vcl/sysutils.h"

class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

class EDBEngineError : public EDatabaseError {
public:
    EDBEngineError(std::string message, int code) : EDatabaseError(std::move(message)), ErrorCode(code) {}
    int ErrorCode;  // the database's result code
};

// A value of a parameter or a field: null, integer, real or text.
using TDbValue = std::variant<std::monostate, std::int64_t, double, std::string>;

class TParam {
public:
    explicit TParam(std::string name) : Name(std::move(name)) {}
    const std::string Name;

    std::string AsString() const;
    int AsInteger() const;
    double AsFloat() const;
    void SetAsString(std::string_view value) { Set(std::string(value)); }
    void SetAsInteger(std::int64_t value) { Set(value); }
    void SetAsFloat(double value) { Set(value); }
    // Null, on purpose.
    void Clear() { Set(std::monostate{}); }
    bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
    // Whether a value (or null) was given since the statement was set.
    bool Assigned() const { return assigned_; }
    const TDbValue& Value() const { return value_; }

private:
    void Set(TDbValue value)
    {
        value_ = std::move(value);
        assigned_ = true;
    }
    TDbValue value_;
    bool assigned_ = false;
};

class TField {
public:
    explicit TField(std::string name) : FieldName(std::move(name)) {}
    const std::string FieldName;

    // Text of the value (a number in decimal, null as "").
    std::string AsString() const;
    // EConvertError for text that is not a number; null is 0.
    int AsInteger() const;
    double AsFloat() const;
    bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
    const TDbValue& Value() const { return value_; }

private:
    friend class TQuery;
    TDbValue value_;
};

class TQuery : public TComponent {
public:
    explicit TQuery(TComponent* owner);
    ~TQuery() override;

    // The alias the query runs on.
    std::string DatabaseName;
    // The statement text; changing it closes the query and makes its
    // parameters anew.
    TStrings* SQL() { return &sql_; }

    void Open();
    void Close();
    void ExecSQL();
    bool Active() const { return active_; }

    // EDatabaseError when the statement has no such parameter.
    TParam* ParamByName(std::string_view name);
    int ParamCount() const { return static_cast<int>(params_.size()); }

    // Fields of the current row; EDatabaseError when there is no such
    // column or the query is not open.
    TField* FieldByName(std::string_view name);
    TField* FindField(std::string_view name);
    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TField* Fields(int index);

    bool Eof() const { return eof_; }
    bool Bof() const { return position_ == 0; }
    void First();
    void Next();
    // The number of rows of the result.
    int RecordCount();
    // Rows changed by the last ExecSQL.
    int RowsAffected() const { return rowsAffected_; }

private:
    void SqlChanged();
    // Runs the statement; a select keeps its rows.
    void Run(bool select);
    void ShowRow();
    void CheckActive() const;

    TStringList sql_;
    std::vector<std::unique_ptr<TParam>> params_;
    std::vector<std::unique_ptr<TField>> fields_;
    std::vector<std::vector<TDbValue>> rows_;
    bool active_ = false;
    bool eof_ = true;
    size_t position_ = 0;
    int rowsAffected_ = 0;
};

namespace bde {

// Closes this process's connections to the databases (tests that remove a
// database file; the next statement reopens).
void CloseDatabases();

}  // namespace bde
