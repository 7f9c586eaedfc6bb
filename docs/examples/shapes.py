class Rect(object):
    def __init__(self, w, h):
        self.w = w
        self.h = h

def area(shape):
    width = shape.w
    return width * shape.h
