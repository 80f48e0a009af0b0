/*
 * Turns the constructor arguments of a numerical propagator into one PropagatorState, and reads
 * and replaces parts of that state from Python afterwards. propagator_new hands its parsed
 * arguments to build_propagator_state, which checks and converts them, starts the pool and returns
 * a value that is moved into the new object. The other members reach the same value through
 * propagator_state, under a shared borrow to read and an exclusive one to write. Setters finish
 * everything that can fail before they store, so a refused value leaves the old setting in place.
 */
#include "module/state.h"

#include <system_error>

#include "module/binding/args.h"
#include "module/binding/borrow.h"
#include "module/binding/errors.h"
#include "module/binding/gil.h"
#include "module/logger.h"
#include "module/policy.h"
#include "module/truncation.h"

namespace velkor {

PropagatorState::~PropagatorState() { noise = py::Ref(); }

// Only std::system_error is translated; other exceptions pass through unchanged. With error code
// 11 on Linux the message reads "Resource temporarily unavailable (os error 11)".
PoolRef build_propagator_pool(std::optional<uint64_t> n_threads) {
  try {
    return make_pool(resolve_pool_size(n_threads));
  } catch (const std::system_error& e) {
    throw velkor::RuntimeError(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
  }
}

void set_run_logger(RunConfig& run, PyObject* logger) {
  // The instance check comes first, so a wrong object raises before any field of the run is
  // touched.
  py::expect_instance(logger, logger_type());
  LoggerValue settings = read_logger(logger);
  run.log_filename = std::move(settings.filename);
  run.log_every = settings.log_every;
}

// The order of the steps decides which error a call with several bad arguments raises. Null and
// None mean the same for every argument except progress_bar, where None goes to the bool
// conversion.
PropagatorState build_propagator_state(PyObject* noise, PyObject* truncation, PyObject* schedule,
                                       PyObject* n_threads, PyObject* progress_bar, PyObject* logger) {
  PropagatorState state;
  if (noise && noise != Py_None) state.noise = py::Ref::borrow(noise);
  PyObject* truncation_arg = (truncation && truncation != Py_None) ? truncation : nullptr;
  // Two levels of optional keep two cases apart: no schedule leaves the outer one empty and gives
  // cadence 1, while a schedule without a count fills the outer one with an empty inner one, which
  // is passed on as it is.
  ScheduleArg cadence;
  if (schedule && schedule != Py_None) cadence = extract_flush_schedule(schedule);
  std::optional<uint64_t> threads;
  if (n_threads && n_threads != Py_None)
    threads = py::convert_arg("n_threads", [&] { return py::to_u64(n_threads); });
  if (progress_bar)
    state.run.progress_bar = py::convert_arg("progress_bar", [&] { return py::to_bool(progress_bar); });
  PyObject* logger_arg = (logger && logger != Py_None) ? logger : nullptr;

  ParsedTruncation parsed = parse_truncation(truncation_arg, cadence);
  check_numerical_stages(parsed.truncators);
  state.run.merge_max_terms = parsed.merge_max_terms;
  state.run.truncators = std::move(parsed.truncators);

  // Threads start only after the truncation and the numbers have been accepted, so an error in
  // those costs no pool. A bad logger raises after this, and unwinding the local state releases
  // the pool.
  state.run.pool = build_propagator_pool(threads);

  if (logger_arg) set_run_logger(state.run, logger_arg);
  return state;
}

PyObject* propagator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* function) {
  const auto params =
      py::params(function, {"noise", "truncation", "schedule", "n_threads", "progress_bar", "logger"}, 0);
  return py::entry(params, args, kwargs, [&](const auto& a) {
    PropagatorState state = build_propagator_state(a[0], a[1], a[2], a[3], a[4], a[5]);
    return py::new_instance(type, std::move(state)).release();
  });
}

PyObject* propagator_set_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("set_noise", {"noise"}, 0);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    py::Ref old;
    {
      py::ExclusiveBorrow held(py::borrow_flag<PropagatorState>(self));
      PropagatorState& state = propagator_state(self);
      old = std::move(state.noise);
      state.noise = a.present(0) ? py::Ref::borrow(a[0]) : py::Ref();
    }
    // The old object is released after the borrow ends: its finaliser may run Python code.
    old = py::Ref();
    Py_RETURN_NONE;
  });
}

PyObject* propagator_set_truncation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static constexpr auto kParams = py::params("set_truncation", {"truncation"}, 0);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    // Declared outside the block so that the replaced stages are destroyed after the borrow has
    // ended.
    TruncatorPipeline old;
    {
      py::ExclusiveBorrow held(py::borrow_flag<PropagatorState>(self));
      PropagatorState& state = propagator_state(self);
      // The borrow is already held here because the parse reads the current cadence. Passing it as
      // a given schedule keeps it: a propagator with cadence 4 still has 4 afterwards, not the
      // default 1.
      ParsedTruncation parsed =
          parse_truncation(a.present(0) ? a[0] : nullptr, ScheduleArg(state.run.merge_max_terms));
      // This can throw, so it stands before both assignments; cadence and pipeline change together
      // or not at all.
      check_numerical_stages(parsed.truncators);
      state.run.merge_max_terms = parsed.merge_max_terms;
      old = std::exchange(state.run.truncators, std::move(parsed.truncators));
    }
    Py_RETURN_NONE;
  });
}

PyObject* propagator_get_noise(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedBorrow held(py::borrow_flag<PropagatorState>(self));
    PyObject* noise = propagator_state(self).noise.get();
    return py::Ref::borrow(noise ? noise : Py_None).release();
  });
}

PyObject* propagator_get_truncators(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedBorrow held(py::borrow_flag<PropagatorState>(self));
    // The list and its objects are new, so adding to or removing from the list does not alter the
    // pipeline.
    return truncators_to_list(propagator_state(self).run.truncators).release();
  });
}

PyObject* propagator_get_schedule(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedBorrow held(py::borrow_flag<PropagatorState>(self));
    return schedule_to_python(propagator_state(self).run.merge_max_terms).release();
  });
}

int propagator_set_schedule(PyObject* self, PyObject* value, void*) {
  return py::guard_status([&] {
    py::refuse_delete(value);
    // Converted before the borrow is taken, so a failure changes nothing. None gets no special
    // treatment here, unlike in the constructor.
    std::optional<uint64_t> cadence = extract_flush_schedule(value);
    py::ExclusiveBorrow held(py::borrow_flag<PropagatorState>(self));
    propagator_state(self).run.merge_max_terms = cadence;
  });
}

}  // namespace velkor
