// Parameters that may change while the volume is mounted.
#pragma once

#include <atomic>
#include <string>

namespace qar {

// One settable parameter: its value as text, and setting it from text. Any thread; set throws
// Exception when the text is not a value of the parameter, and then changes nothing.
class SettableValue {
 public:
  virtual ~SettableValue() = default;
  virtual std::string get() const = 0;
  virtual void set(const std::string& text) = 0;
};

// A parameter's value from text. bool: "yes", "on", "true", "enabled" and "no", "off", "false",
// "disabled", exactly; anything else throws ConfigurationException "invalid boolean value: '<text>'".
// unsigned: the leading decimal digits after leading whitespace, 0 when there are none, the largest
// value when they do not fit; never throws.
template <typename T>
T fromString(const std::string& text);

// A parameter held in an atomic the parameter does not own (a field of the configuration record),
// which the rest of the client reads without locks. T is bool or uint64_t.
template <typename T>
class SettableAtomicValue : public SettableValue {
 public:
  explicit SettableAtomicValue(std::atomic<T>& value) : value_(&value) {}

  // "true" or "false"; the unsigned decimal digits.
  std::string get() const override;
  void set(const std::string& text) override { value_->exchange(fromString<T>(text)); }

 private:
  std::atomic<T>* value_;
};

}  // namespace qar
