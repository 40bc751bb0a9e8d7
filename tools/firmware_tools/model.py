"""A model of the firmware's forward pass, written apart from the firmware.

Given the data set and the network's size, it computes every value the pass
leaves in the image's globals, in the firmware's order of operations: the
C library's generator (picolibc's rand), scaling by each matrix's largest
element, products rounded before they are added, sums in index order, and the
logistic function 1 / (exp(-x) + 1). Python's floats are IEEE-754 doubles,
like the target's software double precision, so every value before the first
exp is bit for bit the target's; exp may differ by an ulp between C libraries.
"""

import math
import struct

RAND_MAX = 0x7FFFFFFF


class PicolibcRand:
    """picolibc's srand/rand: a 64-bit LCG (Knuth's MMIX multiplier,
    increment 1) whose result is bits 62 to 32 of the state."""

    MULTIPLIER = 6364136223846793005

    def __init__(self, seed=1):
        self.state = seed

    def rand(self):
        self.state = (self.state * self.MULTIPLIER + 1) % 2**64
        return (self.state >> 32) & RAND_MAX


def divide(a, b):
    """a / b with IEEE-754's answer where Python would raise."""
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def sigmoid(x):
    return divide(1.0, exp(-x) + 1.0)


def normalized(matrix):
    """Every element divided by the largest; NaN never becomes the largest."""
    largest = -math.inf
    for value in matrix:
        if value > largest:
            largest = value
    return [divide(value, largest) for value in matrix]


def random_tenths(count, seed=1):
    generator = PicolibcRand(seed)
    return [(generator.rand() % 10) / 10.0 for _ in range(count)]


def weighted_sum(inputs, weights):
    total = 0.0
    for x, w in zip(inputs, weights, strict=True):
        total = x * w + total
    return total


def forward_pass(raw_x, raw_y, features, hidden, examples):
    """{global name: list of doubles} after the pass, scalars as one-element lists."""
    if len(raw_x) != features * examples or len(raw_y) != examples:
        raise ValueError("the data set does not have the network's shape")
    train_x = normalized(raw_x)
    train_y = normalized(raw_y)
    train_x_eg1 = [train_x[f * examples] for f in range(features)]
    syn0 = random_tenths(hidden * features)
    syn1 = random_tenths(hidden)
    z1 = [weighted_sum(train_x_eg1, syn0[k * features:(k + 1) * features])
          for k in range(hidden)]
    a1 = [sigmoid(z) for z in z1]
    z2 = weighted_sum(a1, syn1)
    return {
        "raw_x": list(raw_x), "raw_y": list(raw_y),
        "train_x": train_x, "train_y": train_y,
        "train_x_eg1": train_x_eg1, "train_y_eg1": [train_y[0]],
        "syn0": syn0, "syn1": syn1,
        "z1_eg1": z1, "a1_eg1": a1,
        "z2_eg1": [z2], "yhat_eg1": [sigmoid(z2)],
    }


def pass_of(image):
    """forward_pass over the data set and the shape an image holds (a
    network_image.NetworkImage)."""
    shape = image.shape
    return forward_pass(*image.data_set(), shape.features, shape.hidden, shape.examples)


def report(values):
    """The two lines the firmware prints for these values, as bytes."""
    return b"z2_eg1 :  %f \n\ryhat_eg1 :  %f\n\r" % (values["z2_eg1"][0], values["yhat_eg1"][0])


def ulps_apart(a, b):
    """How many doubles lie between a and b: 0 when they are the same."""
    if a == b or (math.isnan(a) and math.isnan(b)):
        return 0
    if math.isnan(a) or math.isnan(b):
        return math.inf

    def ordered(x):
        (n,) = struct.unpack("<q", struct.pack("<d", x))
        return n if n >= 0 else -(n & 0x7FFFFFFFFFFFFFFF)

    return abs(ordered(a) - ordered(b))


# Where the target's exp and the host's may part. exp(-x) one ulp apart can
# round exp(-x) + 1.0 to the neighbouring double, 2^-52 away, which moves
# the activation by up to a1^2 * 2^-52: two ulps of an activation below 1.
# The sums over the activations and the prediction after them then carry a
# few such differences, far below the six decimals the report prints.
ACTIVATION_ULPS = 2
AFTER_ACTIVATION_RELATIVE = 1e-12
AFTER_EXP = ("a1_eg1", "z2_eg1", "yhat_eg1")


def agrees(name, actual, expected):
    """Whether a global's value on the target matches the model's: bit for bit
    before the first exp, within exp's rounding after it."""
    if name == "a1_eg1":
        return ulps_apart(actual, expected) <= ACTIVATION_ULPS
    if name in AFTER_EXP:
        return (ulps_apart(actual, expected) == 0 or
                abs(actual - expected) <= AFTER_ACTIVATION_RELATIVE * abs(expected))
    return ulps_apart(actual, expected) == 0
