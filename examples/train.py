import _corvalith as cv

x = cv.Var(2.0)
y = cv.Var(3.0)
z = (x * y + x.sin()) / y
z.grad = 1.0
z.backward()
print(z, x, y)
