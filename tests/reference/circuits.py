"""Plain circuit objects as the propagators read them: `layers` of gates with a generator and an angle."""


class Gate:
    def __init__(self, generator, angle, is_intermediate=False, qiskit_gate_idx=None):
        self.generator = generator
        self.angle = angle
        self.is_intermediate = is_intermediate
        self.qiskit_gate_idx = qiskit_gate_idx


class Circuit:
    def __init__(self, layers):
        self.layers = layers
