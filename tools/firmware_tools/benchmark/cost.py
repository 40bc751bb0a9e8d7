"""What a network of a given size takes in memory, counted from its
dimensions, and how large a hidden layer fits the chip; and the least-squares
slope the marginal costs are drawn with. Its work and parameters are
network.Shape's; its globals, their element counts and types program.py's.

The network is dense, sigmoid, without biases: features inputs, one hidden
layer, outputs output nodes. The program keeps every value in a global, laid
out as src/app/main.cpp declares them; each global's element type is the
precision's (precision.h), its bytes per element read from the image's debug
information (measure.static_facts' element_bytes). As built: every element a
double (8 bytes) in the double build, a float (4) in the float build; in the
int8 build the data set raw and scaled, train_y_eg1 and yhat_eg1 floats (4),
train_x_eg1, syn0, syn1 and a1_eg1 int8 (1), z1_eg1 and z2_eg1 int32 (4).
"""

from firmware_tools.program import DOUBLE, element_bytes as precision_bytes, globals_bytes


def activation_values(features, hidden, outputs=1):
    """Values the pass computes and keeps for one example: its scaled
    inputs, each hidden node's sum and activation, each output node's sum
    and prediction."""
    return features + 2 * hidden + 2 * outputs


def program_values(features, hidden, examples, outputs=1):
    """Doubles of every global array and scalar of the program: the data set
    raw and scaled (raw_x, train_x, raw_y, train_y), the first example
    (train_x_eg1, train_y_eg1), the weights (syn0, syn1) and the pass's
    results (z1_eg1, a1_eg1, z2_eg1, yhat_eg1)."""
    data_set = 2 * features * examples + 2 * outputs * examples
    first_example = features + outputs
    weights = features * hidden + hidden * outputs  # syn0 and syn1
    results = 2 * hidden + 2 * outputs
    return data_set + first_example + weights + results


def initialised_values(features, examples, outputs=1):
    """Doubles with initial values, kept in flash: the raw data set."""
    return features * examples + outputs * examples


def initialised_bytes(features, examples, element_bytes, outputs=1):
    """Bytes with initial values, kept in flash: raw_x and raw_y."""
    return (features * examples * element_bytes["raw_x"]
            + outputs * examples * element_bytes["raw_y"])


def bytes_per_hidden_node(features, element_bytes, outputs=1):
    """What each hidden node adds: its row of syn0, its weights in syn1, its
    sum and its activation."""
    return (features * element_bytes["syn0"] + outputs * element_bytes["syn1"]
            + element_bytes["z1_eg1"] + element_bytes["a1_eg1"])


def largest_hidden(features, examples, ram_bytes, fixed_bytes, outputs=1, element_bytes=None):
    """The most hidden nodes whose globals fit ram_bytes next to fixed_bytes
    of everything else (0 when not even one does), each global's element
    element_bytes[global] bytes (every one a double when left out)."""
    element_bytes = element_bytes or precision_bytes(DOUBLE)
    base = globals_bytes(features, 0, examples, element_bytes, outputs) + fixed_bytes
    per_node = bytes_per_hidden_node(features, element_bytes, outputs)
    return max(0, (ram_bytes - base) // per_node)


def slope(points):
    """Least-squares slope and intercept of [(x, y)]."""
    n = len(points)
    if n < 2:
        raise ValueError("a slope needs two points")
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    sxx = sum((x - mean_x) ** 2 for x, _ in points)
    if sxx == 0:
        raise ValueError("a slope needs two different x")
    sxy = sum((x - mean_x) * (y - mean_y) for x, y in points)
    k = sxy / sxx
    return k, mean_y - k * mean_x
