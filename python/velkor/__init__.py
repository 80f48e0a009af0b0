"""Heisenberg-picture propagation of quantum observables; the native core is `velkor._accel_core`."""
