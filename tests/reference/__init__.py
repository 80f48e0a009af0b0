"""Independent references for the propagation tests: an exact dense simulator and a term-list model of
the propagation loop's flush and truncation rules."""
