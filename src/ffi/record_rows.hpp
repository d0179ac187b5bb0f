// The frame's conversion of RecordList and OptionalRecord (record_fields.hpp): the dicts are built
// straight from the records, each key made once per call and shared by every row's dict.
#pragma once

#include <vector>

#include "ffi/py.hpp"
#include "ffi/record_fields.hpp"

namespace quarn::ffi {

namespace record_rows_detail {

// Answers a new reference, or null with the exception set. A Str must hold valid UTF-8, or the
// decoding fails; Bytes takes any octets.
inline PyObject* value(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::None: Py_RETURN_NONE;
    case FieldValue::Kind::Bool: return PyBool_FromLong(static_cast<long>(v.i));
    case FieldValue::Kind::Int: return PyLong_FromLongLong(v.i);
    case FieldValue::Kind::Str: return PyUnicode_FromStringAndSize(v.s.data(), static_cast<Py_ssize_t>(v.s.size()));
    case FieldValue::Kind::Bytes: return PyBytes_FromStringAndSize(v.s.data(), static_cast<Py_ssize_t>(v.s.size()));
  }
  Py_RETURN_NONE;
}

// The members' names as Python texts, in order; empty after a failure (the exception is set).
template <class Row>
std::vector<PyRef> keys(std::span<const Field<Row>> fields) {
  std::vector<PyRef> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    PyRef k(PyUnicode_FromStringAndSize(f.name.data(), static_cast<Py_ssize_t>(f.name.size())));
    // The empty answer differs in size from the fields, since a failure needs at least one field:
    // with three fields the caller sees 0 against 3.
    if (!k) return {};
    out.push_back(std::move(k));
  }
  return out;
}

template <class Row>
PyObject* dict(const Row& row, std::span<const Field<Row>> fields, const std::vector<PyRef>& keys,
               std::string& scratch) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The value is copied into its Python object before the next read, so one scratch text can
    // serve every member and every row.
    PyRef item(value(fields[i].read(row, scratch)));
    // PyDict_SetItem takes its own references: the item's is dropped after each pass, and the keys
    // stay usable for the next row.
    if (!item || PyDict_SetItem(d.get(), keys[i].get(), item.get()) < 0) return nullptr;
  }
  return d.release();
}

}  // namespace record_rows_detail

template <class Row>
PyObject* to_py(const RecordList<Row>& list) {
  // The null pointer carries only the type Row, which picks the overload by argument lookup, so an
  // empty list needs no record.
  const std::span<const Field<Row>> fields = record_fields(static_cast<const Row*>(nullptr));
  const std::vector<PyRef> keys = record_rows_detail::keys(fields);
  // A record type without members passes (0 equals 0) and gives empty dicts.
  if (keys.size() != fields.size()) return nullptr;
  PyRef out(PyList_New(static_cast<Py_ssize_t>(list.rows.size())));
  if (!out) return nullptr;
  std::string scratch;
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    PyObject* d = record_rows_detail::dict(list.rows[i], fields, keys, scratch);
    if (!d) return nullptr;
    // PyList_SetItem takes over the reference to d even when it fails, so d must not be released
    // here. Slots not yet filled are null, which the list's release tolerates on an early return.
    if (PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), d) < 0) return nullptr;
  }
  return out.release();
}

template <class Row>
std::string py_annotation(std::type_identity<RecordList<Row>>) {
  return "list[dict[str, Any]]";
}

template <class Row>
std::string py_annotation(std::type_identity<OptionalRecord<Row>>) {
  return "dict[str, Any] | None";
}

template <class Row>
PyObject* to_py(const OptionalRecord<Row>& one) {
  // An absent record answers None before any key is made.
  if (!one.row) Py_RETURN_NONE;
  const std::span<const Field<Row>> fields = record_fields(static_cast<const Row*>(nullptr));
  const std::vector<PyRef> keys = record_rows_detail::keys(fields);
  if (keys.size() != fields.size()) return nullptr;
  std::string scratch;
  return record_rows_detail::dict(*one.row, fields, keys, scratch);
}

}  // namespace quarn::ffi
