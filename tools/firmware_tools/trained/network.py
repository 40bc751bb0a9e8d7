"""The trained networks of the tools.

LayeredNetwork: an optional standardisation of the inputs, then a list of
dense layers, each a product plus a bias and one activation kind (none,
Relu, LeakyRelu, Tanh, Sigmoid, or Softmax on the last): what the importer
(onnx_import) reads from an ONNX graph and the firmware's generator turns
into const data.

TrainedNetwork: the F-H-1 form of two Sigmoid layers and one output, which
make train writes (onnx_export), int8 runs, and layered() turns into a
LayeredNetwork; LayeredNetwork.sigmoid_pair() gives it back.

Every constant is kept as the exact value the graph holds: a float32
tensor's values widen to Python floats without rounding.
"""

import dataclasses
import math

import numpy as np

FLOAT, DOUBLE = "float", "double"

# The activation kinds of a layer, as the generated data names them.
NONE, RELU, LEAKY_RELU, TANH, SIGMOID, SOFTMAX = (
    "none", "relu", "leaky_relu", "tanh", "sigmoid", "softmax")
ACTIVATIONS = (NONE, RELU, LEAKY_RELU, TANH, SIGMOID, SOFTMAX)
# The most outputs a network may give: a class is a byte of the data.
MOST_OUTPUTS = 255



def _float32(values):
    """values, each rounded to the nearest float32, as Python floats."""
    return tuple(float(v) for v in np.asarray(values, dtype=np.float32))


def standardised(network, examples):
    """examples (M x F, example-major) after network's Sub and Div or Mul
    (its offset, scale and scale_divides), in double."""
    x = np.array(examples, dtype=np.float64).reshape(-1, network.features)
    # IEEE-754 as the target has it: an overflow is an infinity, and
    # inf - inf a NaN, with nothing said.
    with np.errstate(all="ignore"):
        if network.offset is not None:
            x = x - np.array(network.offset)
        if network.scale is not None:
            scale = np.array(network.scale)
            x = x / scale if network.scale_divides else x * scale
    return x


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

    outputs = 1

    def layered(self):
        """The same network as a LayeredNetwork of two Sigmoid layers."""
        return LayeredNetwork(
            features=self.features, offset=self.offset, scale=self.scale,
            scale_divides=self.scale_divides,
            layers=(Layer(self.hidden_weights, self.hidden_bias, SIGMOID),
                    Layer((self.output_weights,), (self.output_bias,), SIGMOID)),
            precision_of_graph=self.precision_of_graph, name=self.name)

    def rounded_to_float(self):
        """The same network with every constant rounded to float32: what a
        float32 graph of it holds."""
        return dataclasses.replace(
            self,
            offset=None if self.offset is None else _float32(self.offset),
            scale=None if self.scale is None else _float32(self.scale),
            hidden_weights=tuple(_float32(row) for row in self.hidden_weights),
            hidden_bias=_float32(self.hidden_bias), output_weights=_float32(self.output_weights),
            output_bias=float(np.float32(self.output_bias)), precision_of_graph=FLOAT)

    def standardised(self, examples):
        """examples (M x F, example-major) after the Sub and the Div or Mul,
        in double."""
        return standardised(self, examples)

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


@dataclasses.dataclass(frozen=True)
class Layer:
    weights: tuple[tuple[float, ...], ...]  # one row per node, of the layer's inputs
    bias: tuple[float, ...]                 # one per node (zeros when the graph has none)
    activation: str                         # one of ACTIVATIONS
    alpha: float = 0.0                      # LeakyRelu's slope below 0 (0 to 1)

    @property
    def nodes(self):
        return len(self.weights)

    @property
    def inputs(self):
        return len(self.weights[0])


@dataclasses.dataclass(frozen=True)
class LayeredNetwork:
    features: int                          # F
    offset: tuple[float, ...] | None       # the Sub's constant, F values (None: no Sub)
    scale: tuple[float, ...] | None        # the Div's or Mul's constant, F values
    scale_divides: bool                    # True: Div; False: Mul (moot without scale)
    layers: tuple[Layer, ...]              # L >= 1: layer 0 takes the F inputs
    precision_of_graph: str                # "float" or "double": the graph's tensor type
    name: str                              # the file's base name, for messages

    def __post_init__(self):
        widths = [self.features] + [layer.nodes for layer in self.layers]
        problems = [
            (self.features >= 1 and len(self.layers) >= 1, "inputs and at least one layer"),
            (self.offset is None or len(self.offset) == self.features,
             "an offset for each feature"),
            (self.scale is None or len(self.scale) == self.features, "a scale for each feature"),
            (all(layer.nodes >= 1 and len(layer.bias) == layer.nodes
                 and all(len(r) == width for r in layer.weights)
                 for layer, width in zip(self.layers, widths)),
             "layers whose rows are as wide as the values before them, a bias a node"),
            (all(layer.activation in ACTIVATIONS for layer in self.layers), "known activations"),
            (all(layer.activation != SOFTMAX for layer in self.layers[:-1]),
             "a Softmax on the last layer only"),
            (self.precision_of_graph in (FLOAT, DOUBLE), "a graph of float or double"),
        ]
        for right, what in problems:
            if not right:
                raise ValueError(f"{self.name}: a LayeredNetwork needs {what}")

    @property
    def widths(self):
        """F, then each layer's nodes: [F, H1, ..., K]."""
        return [self.features] + [layer.nodes for layer in self.layers]

    @property
    def outputs(self):
        return self.layers[-1].nodes

    @property
    def shape(self):
        return "-".join(str(w) for w in self.widths)

    def sigmoid_pair(self):
        """The TrainedNetwork of an F-H-1 network of two Sigmoid layers (the
        form int8 runs), or None for any other."""
        if (len(self.layers) != 2 or self.outputs != 1
                or any(layer.activation != SIGMOID for layer in self.layers)):
            return None
        hidden, output = self.layers
        return TrainedNetwork(
            features=self.features, hidden=hidden.nodes, offset=self.offset, scale=self.scale,
            scale_divides=self.scale_divides, hidden_weights=hidden.weights,
            hidden_bias=hidden.bias, output_weights=output.weights[0],
            output_bias=output.bias[0], precision_of_graph=self.precision_of_graph,
            name=self.name)

    def rounded_to_float(self):
        """The same network with every constant rounded to float32: what a
        float32 graph of it holds."""
        return dataclasses.replace(
            self,
            offset=None if self.offset is None else _float32(self.offset),
            scale=None if self.scale is None else _float32(self.scale),
            layers=tuple(dataclasses.replace(layer,
                                             weights=tuple(_float32(row) for row in layer.weights),
                                             bias=_float32(layer.bias))
                         for layer in self.layers),
            precision_of_graph=FLOAT)

    def standardised(self, examples):
        """examples (M x F, example-major) after the Sub and the Div or Mul,
        in double."""
        return standardised(self, examples)

    def outputs_of(self, examples):
        """The last layer's values for each example (M x K), in double:
        each sum starts at its bias and adds its products in index order."""
        a = self.standardised(examples)
        with np.errstate(all="ignore"):
            for layer in self.layers:
                w = np.array(layer.weights, dtype=np.float64)
                z = np.tile(np.array(layer.bias, dtype=np.float64), (len(a), 1))
                for i in range(w.shape[1]):
                    z = z + a[:, i:i + 1] * w[:, i]
                a = _activation(layer, z)
        return a

    def predict_proba(self, examples):
        """The chosen output of each example: yhat for one output, the
        predicted class's value for several."""
        out = self.outputs_of(examples)
        if self.outputs == 1:
            return out[:, 0]
        classes = self.predictions(examples)
        return np.array([row[c] if c < self.outputs else np.nan for row, c in zip(out, classes)])

    def predictions(self, examples):
        """One output: 1 where yhat >= 0.5 after a Sigmoid, where the sum
        >= 0 for a logit, else 0 (a NaN too). K outputs: the first index of
        the largest, K where one is NaN."""
        out = self.outputs_of(examples)
        if self.outputs == 1:
            edge = 0.5 if self.layers[-1].activation == SIGMOID else 0.0
            return (out[:, 0] >= edge).astype(int)
        classes = np.argmax(out, axis=1)
        classes[np.any(np.isnan(out), axis=1)] = self.outputs
        return classes.astype(int)

    def correct(self, examples, targets):
        """How many examples the network predicts right."""
        return int(np.sum(self.predictions(examples) == np.asarray(targets, dtype=int)))


def _activation(layer, z):
    """A layer's activation of its sums z (M x nodes), in double."""
    kind = layer.activation
    with np.errstate(all="ignore"):
        if kind == SIGMOID:
            return _sigmoid(z)
        if kind == RELU:
            return np.where(z < 0, 0.0, z)
        if kind == LEAKY_RELU:
            return np.where(z < 0, z * layer.alpha, z)
        if kind == TANH:
            return np.tanh(z)
        if kind == SOFTMAX:
            e = np.exp(z - np.max(z, axis=1, keepdims=True))
            return e / np.sum(e, axis=1, keepdims=True)
    return z


def _sigmoid(z):
    # exp overflows to infinity far below -709, and 1 / inf is the 0 wanted.
    with np.errstate(all="ignore"):
        return 1.0 / (1.0 + np.exp(-z))


def percent(correct, total):
    """'97.37% (111 of 114)'."""
    share = 100.0 * correct / total if total else math.nan
    return f"{share:.2f}% ({correct} of {total})"
