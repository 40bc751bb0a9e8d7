"""import-network: reads an ONNX graph of a network of dense layers into a
LayeredNetwork and says what it holds; with --data, how many examples of a
CSV data set it predicts right, in double.

    import-network MODEL.onnx [--data DATA.csv] [--calibration CALIBRATION.csv]

The graph, read with python3-onnx, is one path from its one input to its
one output:
- the input: FLOAT or DOUBLE, of shape [N, F] or [1, F] (N a name or any
  number, F a number), or [N, d1, d2, ...] followed by a Flatten (axis 1)
  or a Reshape to [N, F] or [-1, F] (F = d1 x d2 x ...);
- optionally a Sub of a constant, then optionally a Div or a Mul by one,
  before or after the Flatten: each constant of shape [], [F] or [1, F]
  after it, [], [d1, d2, ...] or [1, d1, d2, ...] before it;
- L >= 1 dense layers, each a Gemm (alpha 1, beta 1, transA 0, transB 0
  or 1, C absent or of shape [H] or [1, H]) or a MatMul with an optional
  Add of a bias of shape [H] or [1, H] on either side; optionally a
  BatchNormalization, folded into the layer (in double, then rounded once
  to the file's type); then at most one of Relu, Tanh, Sigmoid and
  LeakyRelu (alpha from 0 to 1);
- the output: one value after a Sigmoid or after nothing (a logit), or K
  values (2 to 255) after a Softmax (axis 1 or -1) or after nothing
  (logits).
Identity and Dropout nodes (as inference exports them) are passed over.
Constants are initializers or Constant nodes, of the input's type, with
finite values, their data inside the file (a tensor kept in another file is
refused wherever it lies, subgraphs included, before the checker would look
for that file) and as many values as their dims say. Every width is at
least 1, and a Div's constant holds no 0. Anything else is refused before
anything is built, in one line naming the node and its operator, what was
found and what is accepted there, or the input and its shape: exit 2. An
IR or opset newer than python3-onnx reads is refused with the export
option that writes an older one. A data file with a wrong line is refused
as the CSV reader refuses it, also with exit 2.
"""

import math
import os
import sys
import warnings

import numpy as np
import onnx
from onnx import numpy_helper

from firmware_tools import summary
from firmware_tools.arguments import Parser
from firmware_tools.inputs import read_bounded
from firmware_tools.trained import csv_data, one_line
from firmware_tools.trained.network import (DOUBLE, FLOAT, LEAKY_RELU, MOST_OUTPUTS, NONE, RELU,
                                            SIGMOID, SOFTMAX, TANH, Layer, LayeredNetwork,
                                            percent)

ELEMENT_TYPES = {onnx.TensorProto.FLOAT: FLOAT, onnx.TensorProto.DOUBLE: DOUBLE}
# A 64-input network of a few thousand nodes is a few MiB; anything far
# larger is no network for this board.
LARGEST_FILE = 64 * 1024 * 1024
DEFAULT_DOMAINS = ("", "ai.onnx")


class ModelError(ValueError):
    """A model that is not taken: the user's to fix (exit 2). Names from the
    file are shown with any character that is not printable escaped, so the
    message stays one line."""

    def __init__(self, message):
        super().__init__(one_line(message))


def _label(index, node):
    name = f"'{node.name}'" if node.name else f"#{index}"
    op = node.op_type if node.domain in DEFAULT_DOMAINS else f"{node.domain}.{node.op_type}"
    return f"node {name} ({op})"


def _shape_text(shape):
    return "[" + ", ".join(str(d) for d in shape) + "]"


def _dims(value_info):
    """A graph input's element type and its dimensions as numbers, names or
    '?', or None for the shape when it has none."""
    kind = value_info.type.WhichOneof("value")
    if kind != "tensor_type":
        return None, None
    tensor = value_info.type.tensor_type
    if not tensor.HasField("shape"):
        return tensor.elem_type, None
    dims = []
    for d in tensor.shape.dim:
        which = d.WhichOneof("value")
        dims.append(d.dim_value if which == "dim_value" else d.dim_param if which else "?")
    return tensor.elem_type, dims


def _read(path):
    raw = read_bounded(path, LARGEST_FILE, ModelError, "a model", f"no model {path}",
                       f"{path} is larger than {LARGEST_FILE // 2**20} MiB; "
                       "it is no network for this board")
    try:
        # protobuf warns of some bytes it cannot read; the refusal says it.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = onnx.load_model_from_string(raw)
    except Exception:  # protobuf's DecodeError, or anything its parser raises
        model = None
    if model is None or not model.ir_version or not model.HasField("graph"):
        raise ModelError(f"{path} is no ONNX model")
    if model.ir_version > onnx.IR_VERSION:
        raise ModelError(f"{path}: IR version {model.ir_version} is newer than python3-onnx "
                         f"{onnx.__version__} reads (up to {onnx.IR_VERSION}); "
                         f"{OLDER_EXPORT}")
    newest = onnx.defs.onnx_opset_version()
    for opset in model.opset_import:
        if opset.domain in DEFAULT_DOMAINS and opset.version > newest:
            raise ModelError(f"{path}: opset {opset.version} is newer than python3-onnx "
                             f"{onnx.__version__} reads (up to {newest}); {OLDER_EXPORT}")
    # Values in another file are refused before the checker goes looking
    # for that file, wherever they sit: a subgraph's tensors too.
    where = _external(model, None)
    if where is not None:
        raise ModelError(f"{path}: {where} keeps its values in another file; they must be "
                         "in the model")
    try:
        onnx.checker.check_model(model)
    except onnx.checker.ValidationError as e:
        first = str(e).strip().splitlines()[0] if str(e).strip() else "invalid"
        raise ModelError(f"{path}: the ONNX checker refuses it: {first}") from None
    return model


def _is_external(tensor):
    return tensor.data_location == onnx.TensorProto.EXTERNAL or len(tensor.external_data) > 0


def _external(message, outer):
    """Where the first tensor that keeps its values in another file lies in
    message (a graph, a node or anything they hold), or None: every field
    is walked, subgraphs, sparse tensors and functions included, without
    opening a file. outer names what holds message."""
    if isinstance(message, onnx.TensorProto):
        return (outer or f"tensor '{message.name}'") if _is_external(message) else None
    for field, value in message.ListFields():
        if field.type != field.TYPE_MESSAGE:
            continue
        items = value if field.label == field.LABEL_REPEATED else [value]
        for index, item in enumerate(items):
            inner = outer
            if isinstance(message, onnx.GraphProto):
                if isinstance(item, onnx.NodeProto):
                    inner = _label(index, item)
                elif isinstance(item, onnx.TensorProto):
                    inner = f"initializer '{item.name}'"
                if outer is not None and inner is not outer:
                    inner = f"{inner} in a subgraph of {outer}"
            found = _external(item, inner)
            if found is not None:
                return found
    return None


def _values(tensor):
    """The values of a FLOAT or DOUBLE tensor, or a message saying how its
    data disagree with its dims: nothing is allocated for dims the data
    cannot fill."""
    dims = list(tensor.dims)
    if any(d < 0 for d in dims):
        return f"has the dims {_shape_text(dims)}; a dim is a count, 0 or more"
    if tensor.HasField("segment"):
        return "is split into segments; accepted: one whole tensor"
    count = math.prod(dims)
    double = tensor.data_type == onnx.TensorProto.DOUBLE
    integers = tensor.data_type == onnx.TensorProto.INT64
    size = 8 if double or integers else 4
    if tensor.raw_data:
        held, whole = divmod(len(tensor.raw_data), size)
        if whole:
            return (f"holds {len(tensor.raw_data):,} bytes of raw data, which is no whole "
                    f"number of {size}-byte values")
    else:
        held = len(tensor.double_data if double else tensor.int64_data if integers
                   else tensor.float_data)
    if held != count:
        return (f"has the dims {_shape_text(dims)}, {count:,} value{'s' if count != 1 else ''}, "
                f"but holds {held:,}")
    return numpy_helper.to_array(tensor)


def _array_of(value):
    """A function giving a constant's values as numpy holds them (or a
    message saying why there are none): a tensor is converted only once its
    type is known to be one accepted."""
    if isinstance(value, onnx.TensorProto):
        return lambda: _values(value)
    return lambda: np.array(value, dtype=np.float32)


class _Graph:
    """The graph's constants and who reads and writes each value, and the
    walk along its one path."""

    def __init__(self, path, graph):
        self.path = path
        self.constants = {}   # name -> (a function giving its numpy array, ONNX element type)
        self.producers = {}   # value name -> (index, node) of an operation
        self.readers = {}     # value name -> [(index, node)] of the operations reading it
        self.operations = []
        for tensor in graph.initializer:
            self.constants[tensor.name] = _array_of(tensor), tensor.data_type
        for index, node in enumerate(graph.node):
            if node.op_type == "Constant" and node.domain in DEFAULT_DOMAINS:
                self._constant(index, node)
                continue
            self.operations.append((index, node))
            for name in node.output:
                self.producers[name] = (index, node)
            for name in dict.fromkeys(n for n in node.input if n):
                self.readers.setdefault(name, []).append((index, node))

    def refuse(self, what):
        raise ModelError(f"{self.path}: {what}")

    def _constant(self, index, node):
        label = _label(index, node)
        if len(node.output) != 1 or len(node.attribute) != 1:
            self.refuse(f"{label}: accepted: one output and one value")
        attribute = node.attribute[0]
        if attribute.name == "value":
            value = _array_of(attribute.t), attribute.t.data_type
        elif attribute.name == "value_float":
            value = _array_of(attribute.f), onnx.TensorProto.FLOAT
        elif attribute.name == "value_floats":
            value = _array_of(attribute.floats), onnx.TensorProto.FLOAT
        else:
            self.refuse(f"{label}: holds a {attribute.name}; accepted: a tensor of numbers")
        self.constants[node.output[0]] = value

    def constant(self, label, name, what, element_type):
        """The constant named name that a node reads, as float64 values."""
        if name not in self.constants:
            source = self.producers.get(name)
            came = f"; it comes from {_label(*source)}" if source else ""
            self.refuse(f"{label}: its {what} '{name}' is not a constant{came}")
        array, kind = self.constants[name]
        if kind != element_type:
            have = onnx.TensorProto.DataType.Name(kind)
            want = onnx.TensorProto.DataType.Name(element_type)
            self.refuse(f"{label}: its {what} '{name}' is {have}, not {want} as the input")
        values = array()
        if isinstance(values, str):
            self.refuse(f"{label}: its {what} '{name}' {values}")
        values = values.astype(np.float64)
        bad = np.argwhere(~np.isfinite(values))
        if len(bad):
            at = list(int(i) for i in bad[0])
            self.refuse(f"{label}: its {what} '{name}' holds {values[tuple(at)]} at {at}; "
                        "accepted: finite values")
        return values

    def reader(self, value):
        """The one operation that reads value, or None."""
        readers = self.readers.get(value, [])
        if len(readers) > 1:
            self.refuse(f"{_label(*readers[1])}: reads '{value}', which "
                        f"{_label(*readers[0])} reads too; accepted: one path without branches")
        return readers[0] if readers else None


def _no_attributes(graph, label, node):
    if node.attribute:
        graph.refuse(f"{label}: has the attribute {node.attribute[0].name}; accepted: none")


def _operands(graph, label, node, value, either_side):
    """The name of the constant that an elementwise node takes with value,
    which it must read once (first, unless either_side)."""
    _no_attributes(graph, label, node)
    inputs = list(node.input)
    if len(inputs) != 2 or len(node.output) != 1:
        graph.refuse(f"{label}: accepted: two inputs and one output")
    if inputs[0] == inputs[1]:
        graph.refuse(f"{label}: reads '{value}' twice; accepted: it and a constant")
    if inputs[0] == value:
        return inputs[1]
    if not either_side:
        graph.refuse(f"{label}: takes '{value}' second; accepted: {node.op_type}('{value}', "
                     "a constant)")
    return inputs[0]


def _per_feature(graph, label, node, value, element_type, inner, either_side):
    """The constant of a Sub, Div or Mul, of shape [], inner or [1, *inner]
    (inner: [F] after the flattening, the input's own widths before it), as
    F floats in the order the flattening reads them."""
    name = _operands(graph, label, node, value, either_side)
    values = graph.constant(label, name, "constant", element_type)
    shape = list(values.shape)
    features = math.prod(inner)
    if shape not in ([], list(inner), [1, *inner]):
        if len(inner) == 1:
            accepted = f"[], [F] or [1, F] with F = {features}"
        else:
            form = ", ".join(f"d{i + 1}" for i in range(len(inner)))
            accepted = f"[], [{form}] or [1, {form}] with [{form}] = {_shape_text(inner)}"
        graph.refuse(f"{label}: its constant '{name}' has shape {_shape_text(shape)}; "
                     f"accepted: {accepted}")
    if node.op_type == "Div" and np.any(values == 0):
        at = [int(i) for i in np.argwhere(values == 0)[0]]
        graph.refuse(f"{label}: its constant '{name}' holds 0 at {at}; a Div by 0 gives no "
                     "number (take a spread of 0 as 1)")
    return tuple(float(v) for v in np.broadcast_to(values.reshape(-1), (features,)))


def _bias(graph, label, name, element_type, width):
    values = graph.constant(label, name, "bias", element_type)
    if list(values.shape) not in ([width], [1, width]):
        graph.refuse(f"{label}: its bias '{name}' has shape {_shape_text(values.shape)}; "
                     f"accepted: [{width}] or [1, {width}]")
    return tuple(float(v) for v in values.reshape(-1))


def _weights(graph, label, name, element_type, width, transposed):
    """A layer's weights as rows of the inputs' width (one row per node):
    B is [width, nodes] unless transposed ([nodes, width])."""
    values = graph.constant(label, name, "weight", element_type)
    form = "[nodes, inputs]" if transposed else "[inputs, nodes]"
    if values.ndim != 2 or values.shape[1 if transposed else 0] != width:
        graph.refuse(f"{label}: its weight '{name}' has shape {_shape_text(values.shape)}, "
                     f"which is not {form} for the {width} values before it")
    rows = values if transposed else values.T
    return tuple(tuple(float(v) for v in row) for row in rows)


GEMM_ATTRIBUTES = {"alpha": 1.0, "beta": 1.0, "transA": 0}


def _gemm(graph, label, node, value, element_type, width):
    """(weights as rows, bias or None, output value) of a Gemm."""
    trans_b = 0
    for a in node.attribute:
        got = a.f if a.type == onnx.AttributeProto.FLOAT else a.i
        if a.name == "transB" and a.type == onnx.AttributeProto.INT and got in (0, 1):
            trans_b = got
        elif a.name not in GEMM_ATTRIBUTES or got != GEMM_ATTRIBUTES[a.name]:
            accepted = (f"{a.name} {GEMM_ATTRIBUTES[a.name]:g}" if a.name in GEMM_ATTRIBUTES
                        else "transB 0 or 1" if a.name == "transB"
                        else "alpha 1, beta 1, transA 0, transB 0 or 1")
            graph.refuse(f"{label}: {a.name} {got:g}; accepted: {accepted}")
    inputs = list(node.input)
    if len(inputs) not in (2, 3) or len(node.output) != 1:
        graph.refuse(f"{label}: accepted: A, B, an optional C and one output")
    if inputs[0] != value:
        graph.refuse(f"{label}: takes '{value}' as {'B' if inputs[1] == value else 'C'}; "
                     "accepted: as A")
    weights = _weights(graph, label, inputs[1], element_type, width, trans_b == 1)
    bias = None
    if len(inputs) == 3 and inputs[2]:
        bias = _bias(graph, label, inputs[2], element_type, len(weights))
    return weights, bias, node.output[0]


def _matmul(graph, label, node, value, element_type, width):
    _no_attributes(graph, label, node)
    if len(node.input) != 2 or len(node.output) != 1:
        graph.refuse(f"{label}: accepted: two inputs and one output")
    if node.input[0] != value:
        graph.refuse(f"{label}: takes '{value}' second; accepted: MatMul('{value}', "
                     "the weights)")
    return _weights(graph, label, node.input[1], element_type, width, False), node.output[0]


SKIPPED = ("Identity", "Dropout")
ACTIVATION_OPS = {"Relu": RELU, "Tanh": TANH, "Sigmoid": SIGMOID, "LeakyRelu": LEAKY_RELU,
                  "Softmax": SOFTMAX}
DENSE = ("Gemm", "MatMul")
# torch.onnx.export's option that writes a model python3-onnx reads.
OLDER_EXPORT = "export it with an older one: torch.onnx.export(..., opset_version=13)"


def _listed(names):
    names = list(names)
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} or {names[-1]}"


class _Walk:
    """Along the path: each step takes the one node that reads the value so
    far, and refuses it unless it is one the form accepts there. Identity
    and Dropout nodes are passed over wherever they stand."""

    def __init__(self, graph, value):
        self.graph, self.value, self.seen = graph, value, set()

    def next(self, where, accepted, ends=None):
        """(index, node, label) of the reader of the value so far, if its
        operator is in accepted; None when nothing reads it. ends says why
        nothing may follow, where accepted is empty."""
        while True:
            found = self.graph.reader(self.value)
            if found is None:
                return None
            index, node = found
            label = _label(index, node)
            if node.domain in DEFAULT_DOMAINS and node.op_type in SKIPPED:
                self._passed_over(label, node)
                self.seen.add(index)
                self.value = node.output[0]
                continue
            if node.domain not in DEFAULT_DOMAINS or node.op_type not in accepted:
                self.graph.refuse(f"{label}: not accepted {where}; accepted there: "
                                  f"{_listed(accepted)}" if accepted else
                                  f"{label}: not accepted {where}; {ends}")
            self.seen.add(index)
            return index, node, label

    def _passed_over(self, label, node):
        if node.op_type == "Identity":
            _no_attributes(self.graph, label, node)
            if len(node.input) != 1 or len(node.output) != 1:
                self.graph.refuse(f"{label}: accepted: one input and one output")
            return
        # Dropout at inference: its data through; no training_mode, no mask read.
        if node.input[0] != self.value or len(node.input) > 2 or len(node.output) not in (1, 2):
            self.graph.refuse(f"{label}: accepted: a Dropout of the data alone, as inference "
                              "exports it (no training_mode)")
        if len(node.output) == 2 and node.output[1] and self.graph.readers.get(node.output[1]):
            self.graph.refuse(f"{label}: its mask '{node.output[1]}' is read; accepted: "
                              "the data alone")

    def must(self, where, accepted):
        found = self.next(where, accepted)
        if found is None:
            producer = self.graph.producers.get(self.value)
            wanted = _listed(accepted)
            self.graph.refuse(f"{_label(*producer)}: nothing follows it; accepted: {wanted}"
                              if producer else f"nothing reads the input; accepted: {wanted}")
        return found


def _one_in_one_out(graph, label, node):
    if len(node.input) != 1 or len(node.output) != 1:
        graph.refuse(f"{label}: accepted: one input and one output")


def _activation(graph, label, node):
    """(kind, alpha) of an activation node."""
    _one_in_one_out(graph, label, node)
    kind = ACTIVATION_OPS[node.op_type]
    alpha = 0.0
    if kind == LEAKY_RELU:
        alpha = 0.01  # the operator's default
        for a in node.attribute:
            if a.name != "alpha" or a.type != onnx.AttributeProto.FLOAT:
                graph.refuse(f"{label}: has the attribute {a.name}; accepted: alpha")
            alpha = float(a.f)
        if not 0.0 <= alpha <= 1.0:
            graph.refuse(f"{label}: alpha {alpha:g}; accepted: alpha from 0 to 1")
    elif kind == SOFTMAX:
        for a in node.attribute:
            if a.name != "axis" or a.type != onnx.AttributeProto.INT:
                graph.refuse(f"{label}: has the attribute {a.name}; accepted: axis")
            if a.i not in (1, -1):
                graph.refuse(f"{label}: axis {a.i}; accepted: axis 1 or -1, over the classes")
    else:
        _no_attributes(graph, label, node)
    return kind, alpha


def _batch_normalization(graph, label, node, element_type, weights, bias):
    """The layer's weights and biases with the BatchNormalization after it
    folded in, in double, then rounded once to the file's type: each node's
    row and bias times scale / sqrt(var + epsilon), the bias less the mean
    first and plus B after."""
    epsilon = 1e-5
    # What inference exports: momentum (training's alone), training_mode 0,
    # and an old opset's spatial 1 (one mean a node).
    inference = {"training_mode": 0, "spatial": 1}
    for a in node.attribute:
        got = a.f if a.type == onnx.AttributeProto.FLOAT else a.i
        if a.name == "epsilon" and a.type == onnx.AttributeProto.FLOAT:
            epsilon = float(a.f)
        elif a.name != "momentum" and (a.name not in inference or got != inference[a.name]):
            graph.refuse(f"{label}: {a.name} {got:g}; accepted: epsilon and momentum, as "
                         "inference exports them")
    if len(node.input) != 5 or len(node.output) != 1:
        graph.refuse(f"{label}: accepted: X, scale, B, mean and var, and one output")
    nodes = len(weights)
    parts = []
    for what, name in zip(("scale", "B", "mean", "var"), node.input[1:]):
        values = graph.constant(label, name, what, element_type)
        if list(values.shape) != [nodes]:
            graph.refuse(f"{label}: its {what} '{name}' has shape {_shape_text(values.shape)}; "
                         f"accepted: [{nodes}]")
        parts.append(values)
    scale, shift, mean, var = parts
    if np.any(var + epsilon <= 0):
        at = int(np.argwhere(var + epsilon <= 0)[0][0])
        graph.refuse(f"{label}: its var + epsilon is {var[at] + epsilon:g} at [{at}]; accepted: "
                     "above 0")
    factor = scale / np.sqrt(var + epsilon)
    w = np.array(weights, dtype=np.float64) * factor[:, None]
    b = (np.array(bias, dtype=np.float64) - mean) * factor + shift
    dtype = np.float32 if element_type == onnx.TensorProto.FLOAT else np.float64
    w, b = w.astype(dtype).astype(np.float64), b.astype(dtype).astype(np.float64)
    if not (np.all(np.isfinite(w)) and np.all(np.isfinite(b))):
        graph.refuse(f"{label}: folded into the layer before it, it gives a weight or bias past "
                     f"the range of {'float' if dtype is np.float32 else 'double'}")
    return (tuple(tuple(float(v) for v in row) for row in w), tuple(float(v) for v in b))


def _dense(graph, walk, found, element_type, width, which):
    """(the Layer, the node after it or None, the label of its last node)
    from found, its Gemm or MatMul, on: the MatMul's Add, a
    BatchNormalization, one activation."""
    index, node, label = found
    if node.op_type == "Gemm":
        weights, bias, walk.value = _gemm(graph, label, node, walk.value, element_type, width)
    else:
        weights, walk.value = _matmul(graph, label, node, walk.value, element_type, width)
        bias = None
    if not weights:
        graph.refuse(f"{label}: gives no values, a layer of 0 nodes; accepted: at least one")
    nodes = len(weights)
    last = node.op_type
    after = [*ACTIVATION_OPS, "BatchNormalization", *DENSE]
    if node.op_type == "MatMul":
        after.insert(0, "Add")
    found = walk.next(f"after {which}'s {last}", after)
    if found is not None and found[1].op_type == "Add":
        _, add, add_label = found
        name = _operands(graph, add_label, add, walk.value, either_side=True)
        bias = _bias(graph, add_label, name, element_type, nodes)
        walk.value = add.output[0]
        last = "Add"
        found = walk.next(f"after {which}'s Add", after[1:])
    if bias is None:
        bias = (0.0,) * nodes
    if found is not None and found[1].op_type == "BatchNormalization":
        _, norm, norm_label = found
        if norm.input[0] != walk.value:
            graph.refuse(f"{norm_label}: takes '{walk.value}' as one of its constants; "
                         "accepted: as X, its first input")
        weights, bias = _batch_normalization(graph, norm_label, norm, element_type, weights,
                                             bias)
        walk.value = norm.output[0]
        last = "BatchNormalization"
        found = walk.next(f"after {which}'s BatchNormalization", [*ACTIVATION_OPS, *DENSE])
    kind, alpha, ending = NONE, 0.0, None
    if found is not None and found[1].op_type in ACTIVATION_OPS:
        _, act, act_label = found
        kind, alpha = _activation(graph, act_label, act)
        walk.value = act.output[0]
        last, ending = act.op_type, act_label
        found = (walk.next(f"after {which}'s Softmax", [], "the Softmax ends the network")
                 if kind == SOFTMAX else walk.next(f"after {which}'s {last}", list(DENSE)))
    return Layer(weights, bias, kind, alpha), found, ending or label


def _output_kind(graph, layer, label):
    """Refuses an output layer's activation that is not one of the output's."""
    nodes, kind = layer.nodes, layer.activation
    op = next(op for op, k in ACTIVATION_OPS.items() if k == kind) if kind != NONE else None
    if nodes == 1 and kind not in (SIGMOID, NONE):
        graph.refuse(f"{label}: a {op} on the output's one value; accepted at the output: a "
                     "Sigmoid or nothing (a logit)")
    if nodes > 1 and kind not in (SOFTMAX, NONE):
        graph.refuse(f"{label}: a {op} on the output's {nodes} values; accepted at the output: "
                     "a Softmax or nothing (logits)")
    if nodes > MOST_OUTPUTS:
        graph.refuse(f"{label}: gives {nodes} outputs; accepted: at most {MOST_OUTPUTS} "
                     "classes")


def _input_shape(graph, source):
    """(element type, dims, F) of the graph's input: [N, F], or [N, d1, ...]
    to flatten, each d a number."""
    element_type, dims = _dims(source)
    if element_type not in ELEMENT_TYPES:
        kind = (onnx.TensorProto.DataType.Name(element_type) if element_type is not None
                else "not a tensor")
        graph.refuse(f"input '{source.name}' is {kind}; accepted: FLOAT or DOUBLE")
    accepted = "accepted: [N, F] or [1, F], or [N, d1, d2, ...] before a Flatten"
    if dims is None or len(dims) < 2:
        graph.refuse(f"input '{source.name}' has shape {_shape_text(dims)}; {accepted}")
    inner = dims[1:]
    for d in inner:
        if not isinstance(d, int):
            what = "unknown" if d == "?" else f"the name '{d}'"
            graph.refuse(f"input '{source.name}' has shape {_shape_text(dims)}: a width is "
                         f"{what}, not a number; {accepted}, each width a number")
        if d < 1:
            graph.refuse(f"input '{source.name}' has shape {_shape_text(dims)}: a width of 0 "
                         f"features; {accepted}, each width at least 1")
    return element_type, dims, math.prod(inner)


def _flatten(graph, label, node, dims, features):
    """Checks a Flatten (axis 1) or a Reshape to [N, F] or [-1, F]."""
    if node.op_type == "Flatten":
        _one_in_one_out(graph, label, node)
        for a in node.attribute:
            if a.name != "axis" or a.i != 1:
                graph.refuse(f"{label}: {a.name} {a.i}; accepted: axis 1")
        return
    if len(node.input) != 2 or len(node.output) != 1:
        graph.refuse(f"{label}: accepted: the data, a shape and one output")
    for a in node.attribute:
        if a.name != "allowzero" or a.i != 0:
            graph.refuse(f"{label}: {a.name} {a.i}; accepted: allowzero 0")
    name = node.input[1]
    if name not in graph.constants or graph.constants[name][1] != onnx.TensorProto.INT64:
        graph.refuse(f"{label}: its shape '{name}' is not a constant of INT64")
    shape = graph.constants[name][0]()
    if isinstance(shape, str) or not isinstance(shape, np.ndarray):
        graph.refuse(f"{label}: its shape '{name}' is not a constant of INT64")
    shape = [int(v) for v in shape.reshape(-1)]
    batch = (-1, 0) + ((dims[0],) if isinstance(dims[0], int) else ())
    if len(shape) != 2 or shape[0] not in batch or shape[1] != features:
        graph.refuse(f"{label}: reshapes to {_shape_text(shape)}; accepted: [N, F] or [-1, F] "
                     f"with F = {features}")


def network(model, path):
    """The LayeredNetwork that model (from the file at path) holds, or
    ModelError naming what is not accepted."""
    name = os.path.basename(path)
    g = model.graph
    graph = _Graph(path, g)
    inputs = [i for i in g.input if i.name not in graph.constants]
    if len(inputs) != 1:
        names = ", ".join(f"'{i.name}'" for i in inputs)
        graph.refuse(f"the graph has {len(inputs)} inputs ({names}); accepted: one"
                     if inputs else "the graph has no input; accepted: one")
    if len(g.output) != 1:
        names = ", ".join(f"'{o.name}'" for o in g.output)
        graph.refuse(f"the graph has {len(g.output)} outputs ({names}); accepted: one")
    source = inputs[0]
    element_type, dims, features = _input_shape(graph, source)
    inner = dims[1:]

    # The standardisation and the flattening, in either order.
    walk = _Walk(graph, source.name)
    offset = scale = None
    divides = True
    flat = len(dims) == 2
    flattened = False
    where = "after the input"
    while True:
        accepted = (["Sub"] if offset is None and scale is None else []) + (
            ["Div", "Mul"] if scale is None else []) + (
            ["Flatten", "Reshape"] if not flattened else []) + (list(DENSE) if flat else [])
        found = walk.must(where, accepted)
        index, node, label = found
        if node.op_type in DENSE:
            break
        if node.op_type in ("Flatten", "Reshape"):
            _flatten(graph, label, node, dims, features)
            flat = flattened = True
        else:
            shape = [features] if flat else inner
            values = _per_feature(graph, label, node, walk.value, element_type, shape,
                                  node.op_type != "Sub" and node.op_type != "Div")
            if node.op_type == "Sub":
                offset = values
            else:
                divides, scale = node.op_type == "Div", values
        walk.value = node.output[0]
        where = f"after the {node.op_type}"

    layers, ending = [], None
    while found is not None:
        which = f"layer {len(layers) + 1}"
        width = layers[-1].nodes if layers else features
        layer, found, ending = _dense(graph, walk, found, element_type, width, which)
        layers.append(layer)
    _output_kind(graph, layers[-1], ending)
    if g.output[0].name != walk.value:
        graph.refuse(f"the graph's output is '{g.output[0].name}', not the last layer's "
                     f"'{walk.value}'")
    for index, node in graph.operations:
        if index not in walk.seen:
            graph.refuse(f"{_label(index, node)}: not on the path from the input to the output")
    return LayeredNetwork(
        features=features, offset=offset, scale=scale, scale_divides=divides,
        layers=tuple(layers), precision_of_graph=ELEMENT_TYPES[element_type], name=name)


def load(path):
    """The LayeredNetwork in the ONNX file at path; ModelError names what
    is not accepted."""
    return network(_read(path), path)


def _forms(network):
    steps = []
    if network.offset is not None:
        steps.append("minus an offset")
    if network.scale is not None:
        steps.append("divided by a scale" if network.scale_divides else "times a scale")
    return ", ".join(steps) if steps else "taken as they are"


def main(argv=None):
    parser = Parser(prog="import-network", description=summary(__doc__))
    parser.add_argument("model", help="the ONNX file")
    parser.add_argument("--data", metavar="CSV",
                        help="examples to predict: the features, then the target (0 or 1 "
                             "for one output, the class for several)")
    parser.add_argument("--calibration", metavar="CSV",
                        help="examples whose ranges set int8's scales (as --data)")
    args = parser.parse_args(argv)
    try:
        return _check(args)
    except KeyboardInterrupt:
        print("import-network: interrupted", file=sys.stderr)
        return 1


def _check(args):
    try:
        net = load(args.model)
        data = csv_data.read(args.data, net.features, net.outputs) if args.data else None
        calibration = (csv_data.read(args.calibration, net.features, net.outputs)
                       if args.calibration else None)
    except (ModelError, csv_data.DataError) as e:
        print(f"import-network: {e}", file=sys.stderr)
        return 2
    print(one_line(f"{args.model}: a {net.shape} network in {net.precision_of_graph}; "
                   f"its inputs {_forms(net)}"))
    if data is not None:
        correct = net.correct(data.examples, data.targets)
        print(one_line(f"{args.data}: {len(data.examples)} examples; predicted right in "
                       f"double: {percent(correct, len(data.examples))}"))
    if calibration is not None:
        print(one_line(f"{args.calibration}: {len(calibration.examples)} examples to "
                       "calibrate on"))
    return 0
