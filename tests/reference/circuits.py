"""Plain circuit objects as the propagators read them: `layers` of gates with a generator and an angle;
for surrogate builds, gates with a parameter index and circuits with `n_params`."""


class Gate:
    def __init__(self, generator, angle, is_intermediate=False, qiskit_gate_idx=None):
        self.generator = generator
        self.angle = angle
        self.is_intermediate = is_intermediate
        self.qiskit_gate_idx = qiskit_gate_idx


class Circuit:
    def __init__(self, layers):
        self.layers = layers


class SurrogateGate:
    """A gate of a parametrised circuit: a parameter index, or None and a fixed angle."""

    def __init__(self, generator, param_index=None, angle=0.0, is_intermediate=False, qiskit_gate_idx=None):
        self.generator = generator
        self.param_index = param_index
        if param_index is None:
            self.angle = angle
        self.is_intermediate = is_intermediate
        self.qiskit_gate_idx = qiskit_gate_idx


class SurrogateCircuit:
    def __init__(self, layers, n_params):
        self.layers = layers
        self.n_params = n_params
