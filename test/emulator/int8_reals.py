"""What a trained int8 image's levels stand for, worked out here apart from
the tools that show them (firmware_tools.program.Int8Layers): the first
example's levels as model/int8.py's layered pass gives them, times the
scales calibration.calibrate_layers works out for the image's network; and
each weight and bias of that network, with how far its rounding to levels
may take it."""

import dataclasses
import struct
from fractions import Fraction

from firmware_tools.model import int8 as int8_model
from firmware_tools.trained import calibration

# TFLite's fixed output levels of the tables and of Softmax: (scale, zero point).
FIXED_OUTPUTS = {"sigmoid": (Fraction(1, 256), -128), "softmax": (Fraction(1, 256), -128),
                 "tanh": (Fraction(1, 128), 0)}


def f32(x):
    """x (a Fraction) to the nearest float, through the nearest double."""
    return struct.unpack("<f", struct.pack("<f", float(x)))[0]


@dataclasses.dataclass(frozen=True)
class Reals:
    """{global: [value]} of the first example's levels and the weights, as
    the real numbers they stand for; {global: [(least, greatest)]} of each
    weight and bias of the network, widened by what its rounding allows;
    the number of layers and each layer's width."""

    exact: dict
    trained: dict
    widths: list


def int8_reals(description):
    """The Reals of a TrainedDescription's int8 image."""
    net, data = description.network, description.data
    scheme = calibration.calibrate_layers(net, (description.calibration or data).examples)
    model = int8_model.layered_pass(net, data.examples[:1], scheme)
    scales = [Fraction(s) for s in scheme.input_scales]
    centres = [Fraction(c) for c in scheme.input_centres]
    exact = {"train_x_eg1": [float(c + s * q) for q, s, c in zip(
        model["train_x_eg1"], scales, centres, strict=True)]}
    trained = {}
    count = len(scheme.layers)
    input_scale = Fraction(1)
    for n, (layer, levels) in enumerate(zip(net.layers, scheme.layers)):
        steps = scales if n == 0 else [Fraction(1)] * layer.inputs
        weights, bounds = [], []
        for k, row in enumerate(levels.weights):
            s_w = Fraction(levels.weight_scales[k])
            for i, q in enumerate(row):
                weights.append(float(q * s_w / steps[i]))
                # Rounded to the nearest level of s_w / S_i, from a value
                # worked in double.
                half = s_w / steps[i] / 2
                w = Fraction(layer.weights[k][i])
                bounds.append((float(w - half) - 1e-12, float(w + half) + 1e-12))
        exact[f"syn{n}"] = weights
        trained[f"syn{n}"] = bounds
        sum_scales = [Fraction(f32(input_scale * Fraction(s))) for s in levels.weight_scales]
        biases = []
        for k, b in enumerate(layer.bias):
            # The bias rounds to a level of its product scale, which the
            # sum scale is rounded to a float (a relative 2^-24); in the
            # first layer each weight's rounding moves it too, by the
            # weight's error times its feature's centre.
            half = sum_scales[k] / 2 * (1 + Fraction(1, 2**20)) + abs(Fraction(b)) / 2**22
            if n == 0:
                half += sum(abs(c) * Fraction(levels.weight_scales[k]) / s / 2
                            for c, s in zip(centres, scales))
            biases.append((float(Fraction(b) - half) - 1e-12, float(Fraction(b) + half) + 1e-12))
        trained[f"bias{n}"] = biases
        exact[f"z{n + 1}_eg1"] = [float(q * t) for q, t in zip(model[f"z{n + 1}_eg1"],
                                                               sum_scales, strict=True)]
        scale, zero_point = FIXED_OUTPUTS.get(
            levels.activation, (Fraction(levels.output_scale), levels.output_zero_point))
        name = f"a{n + 1}_eg1" if n < count - 1 else "out_eg1"
        if name in model:
            exact[name] = [float((q - zero_point) * scale) for q in model[name]]
        input_scale = scale
    exact["yhat_eg1"] = model["yhat_eg1"]
    return Reals(exact=exact, trained=trained, widths=list(net.widths))
