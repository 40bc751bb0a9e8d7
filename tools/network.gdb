# gdb commands for the firmware. Load with: source tools/network.gdb, in a gdb
# whose Python finds tools/ (PYTHONPATH=tools, from the top of the tree).
#
#   network   the data set, weights, weighted sums, activations and prediction
#             as the firmware's globals hold them (after the pass: the results)

python import firmware_tools.gdb_network
