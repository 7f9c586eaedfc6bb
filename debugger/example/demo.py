"""A small program to show stepdbg: totals of orders, one of which is bad."""
import sys


def price(item, quantity):
    unit = {'apple': 3, 'pear': 4, 'fig': 7}[item]
    return unit * quantity


def total(order):
    amount = 0
    for item, quantity in order:
        amount += price(item, quantity)
    return amount


def report(orders):
    grand = 0
    for number, order in enumerate(orders):
        value = total(order)
        grand += value
        print 'order %d: %d' % (number, value)
    return grand


orders = [
    [('apple', 2), ('pear', 1)],
    [('fig', 3)],
    [('pear', 2), ('apple', 5), ('fig', 1)],
]
discount = 0
grand = report(orders)
print 'total: %d, discount: %d' % (grand, discount)
report([[('plum', 1)]])
sys.exit(0)
