/*
 * Keeps one pending Fault for all connections behind a mutex: set arms it with its times count,
 * and take hands out a copy for each reply until that count runs out.
 */
#include "faults.h"

namespace qvs {

void FaultPlan::set(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  left_ = fault.times;
}

void FaultPlan::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_.reset();
  left_ = 0;
}

std::optional<Fault> FaultPlan::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fault_) return std::nullopt;
  Fault f = *fault_;
  // With times 0 (or below) left_ stays 0, so the fault lasts until clear; with times 2 the second
  // take brings left_ to 0 and drops it.
  if (left_ > 0 && --left_ == 0) fault_.reset();
  ++applied_;
  return f;
}

int FaultPlan::applied() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return applied_;
}

}  // namespace qvs
