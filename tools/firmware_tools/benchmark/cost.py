"""What a network of a given size takes in memory, counted from its
dimensions, and how large a hidden layer fits the chip; and the least-squares
slope the marginal costs are drawn with. Its work and parameters are
network.Shape's.

The network is dense, sigmoid, without biases: features inputs, one hidden
layer, outputs output nodes. The program keeps every value in a double (8
bytes) in a global, laid out as src/app/main.cpp declares them.
"""

DOUBLE = 8

# The F411's memories.
F411_FLASH = 512 * 1024
F411_RAM = 128 * 1024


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


def largest_hidden(features, examples, ram_bytes, fixed_bytes, outputs=1):
    """The most hidden nodes whose globals fit ram_bytes next to fixed_bytes
    of everything else (0 when not even one does). Each hidden node adds its
    row of syn0, its weight in syn1, and its sum and activation."""
    base = program_values(features, 0, examples, outputs) * DOUBLE + fixed_bytes
    per_node = (features + outputs + 2) * DOUBLE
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
