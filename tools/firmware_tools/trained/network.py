"""TrainedNetwork: an F-H-1 sigmoid network with biases and an optional
standardisation of its inputs, as read from an ONNX graph or trained here.

Every constant is kept as the exact value the graph holds: a float32
tensor's values widen to Python floats without rounding. The importer
(onnx_import) makes one, the exporter (onnx_export) writes one, and the
firmware's generator turns one into const data.
"""

import dataclasses
import math

import numpy as np

FLOAT, DOUBLE = "float", "double"


@dataclasses.dataclass(frozen=True)
class TrainedNetwork:
    features: int                                  # F
    hidden: int                                    # H
    offset: tuple[float, ...] | None               # the Sub's constant, F values (None: no Sub)
    scale: tuple[float, ...] | None                # the Div's or Mul's constant, F values
    scale_divides: bool                            # True: Div; False: Mul (moot without scale)
    hidden_weights: tuple[tuple[float, ...], ...]  # H rows of F: row k feeds hidden node k (syn0)
    hidden_bias: tuple[float, ...]                 # H (zeros when the graph has none)
    output_weights: tuple[float, ...]              # H (syn1)
    output_bias: float                             # 0.0 when the graph has none
    precision_of_graph: str                        # "float" or "double": the graph's tensor type
    name: str                                      # the file's base name, for messages

    def __post_init__(self):
        f, h = self.features, self.hidden
        problems = [
            (f >= 1 and h >= 1, f"a {f}-{h}-1 network has no layer"),
            (self.offset is None or len(self.offset) == f, "an offset for each feature"),
            (self.scale is None or len(self.scale) == f, "a scale for each feature"),
            (len(self.hidden_weights) == h and all(len(r) == f for r in self.hidden_weights),
             "hidden weights of H rows of F"),
            (len(self.hidden_bias) == h, "a hidden bias for each hidden node"),
            (len(self.output_weights) == h, "an output weight for each hidden node"),
            (self.precision_of_graph in (FLOAT, DOUBLE), "a graph of float or double"),
        ]
        for right, what in problems:
            if not right:
                raise ValueError(f"{self.name}: a TrainedNetwork needs {what}")

    @property
    def shape(self):
        return f"{self.features}-{self.hidden}-1"

    def rounded_to_float(self):
        """The same network with every constant rounded to float32: what a
        float32 graph of it holds."""
        def r(values):
            return tuple(float(v) for v in np.asarray(values, dtype=np.float32))

        return dataclasses.replace(
            self,
            offset=None if self.offset is None else r(self.offset),
            scale=None if self.scale is None else r(self.scale),
            hidden_weights=tuple(r(row) for row in self.hidden_weights),
            hidden_bias=r(self.hidden_bias), output_weights=r(self.output_weights),
            output_bias=float(np.float32(self.output_bias)), precision_of_graph=FLOAT)

    def standardised(self, examples):
        """examples (M x F, example-major) after the Sub and the Div or Mul,
        in double."""
        x = np.array(examples, dtype=np.float64).reshape(-1, self.features)
        # IEEE-754 as the target has it: an overflow is an infinity, and
        # inf - inf a NaN, with nothing said.
        with np.errstate(all="ignore"):
            if self.offset is not None:
                x = x - np.array(self.offset)
            if self.scale is not None:
                x = x / np.array(self.scale) if self.scale_divides else x * np.array(self.scale)
        return x

    def predict_proba(self, examples):
        """yhat for each example (M x F, example-major), in double: each
        layer's sum starts at its bias and adds its products in index order,
        as the firmware sums them; the sigmoid is 1 / (1 + exp(-z))."""
        x = self.standardised(examples)
        w0 = np.array(self.hidden_weights, dtype=np.float64)
        with np.errstate(all="ignore"):
            z1 = np.tile(np.array(self.hidden_bias), (len(x), 1))
            for i in range(self.features):
                z1 = z1 + x[:, i:i + 1] * w0[:, i]
            a1 = _sigmoid(z1)
            z2 = np.full(len(x), self.output_bias)
            for k in range(self.hidden):
                z2 = z2 + a1[:, k] * self.output_weights[k]
            return _sigmoid(z2)

    def predictions(self, examples):
        """1 where yhat >= 0.5, else 0 (a NaN yhat too)."""
        return (self.predict_proba(examples) >= 0.5).astype(int)

    def correct(self, examples, targets):
        """How many examples the network predicts right."""
        return int(np.sum(self.predictions(examples) == np.asarray(targets, dtype=int)))


def _sigmoid(z):
    # exp overflows to infinity far below -709, and 1 / inf is the 0 wanted.
    with np.errstate(all="ignore"):
        return 1.0 / (1.0 + np.exp(-z))


def percent(correct, total):
    """'97.37% (111 of 114)'."""
    share = 100.0 * correct / total if total else math.nan
    return f"{share:.2f}% ({correct} of {total})"
