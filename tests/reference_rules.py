"""The six update rules written out one double operation at a time, in the order the optimizers
fix: plain Python floats, for the optimizer tests to compare against bit for bit
(tests/core/test_optim.py).

A twin written next to the code could copy its mistakes. These are anchored elsewhere: the
optimizer tests check hand-worked first steps against literal values, and `make torchcheck`
(tests/torch_agreement.py) drives each rule and torch.optim's counterpart with the same random
gradients for many steps and fails unless they agree to rounding. So a rule here that drifted
from the published one fails there, and the library fails here on any bit it changes.

Each rule: ``begin()`` once per step, then ``update(value, gradient, is_weight, key)`` per
parameter, which returns the new value; ``key`` names the parameter's state.
"""

import math


class RefGD:
    def __init__(self, learning_rate):
        self.lr = learning_rate

    def begin(self):
        pass

    def update(self, val, grad, is_weight, key):
        return val + grad * (-self.lr)


class RefSGD:
    def __init__(self, learning_rate, momentum=0.0, weight_decay=0.0):
        self.lr = learning_rate
        self.momentum = momentum
        self.weight_decay = weight_decay
        self.velocity = {}

    def begin(self):
        pass

    def update(self, val, grad, is_weight, key):
        g = grad
        if is_weight and self.weight_decay != 0.0:
            g = g + self.weight_decay * val
        if self.momentum != 0.0:
            v = g + self.momentum * self.velocity.get(key, 0.0)
            self.velocity[key] = v
            g = v
        return val - g * self.lr


class RefAdagrad:
    def __init__(self, learning_rate, epsilon=1e-8):
        self.lr = learning_rate
        self.eps = epsilon
        self.sums = {}

    def begin(self):
        pass

    def update(self, val, grad, is_weight, key):
        G = grad * grad + self.sums.get(key, 0.0)
        self.sums[key] = G
        return val - (self.lr / (math.sqrt(G) + self.eps)) * grad


class RefRMSProp:
    def __init__(self, learning_rate, decay_rate=0.9, epsilon=1e-8):
        self.lr = learning_rate
        self.rho = decay_rate
        self.eps = epsilon
        self.means = {}

    def begin(self):
        pass

    def update(self, val, grad, is_weight, key):
        S = self.rho * self.means.get(key, 0.0) + ((1.0 - self.rho) * grad) * grad
        self.means[key] = S
        return val - (self.lr / (math.sqrt(S) + self.eps)) * grad


class RefAdam:
    decoupled = False

    def __init__(self, learning_rate, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0.0):
        self.lr = learning_rate
        self.beta1 = beta1
        self.beta2 = beta2
        self.eps = epsilon
        self.weight_decay = weight_decay
        self.t = 0
        self.m = {}
        self.v = {}

    def begin(self):
        self.t += 1

    def update(self, val, grad, is_weight, key):
        T = float(self.t)
        m = self.beta1 * self.m.get(key, 0.0) + (1.0 - self.beta1) * grad
        self.m[key] = m
        v = self.beta2 * self.v.get(key, 0.0) + ((1.0 - self.beta2) * grad) * grad
        self.v[key] = v
        m_hat = m / (1.0 - self.beta1**T)
        v_hat = v / (1.0 - self.beta2**T)
        step = (m_hat * self.lr) / (math.sqrt(v_hat) + self.eps)
        if self.decoupled and is_weight:
            return (val - (self.lr * self.weight_decay) * val) - step
        return val - step


class RefAdamW(RefAdam):
    decoupled = True
