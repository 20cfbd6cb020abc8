// A wrong answer to exercise 9 that prints what the model answer prints: the
// assignment gives back its int before it reads the other's, which is its own
// when a Box is assigned to itself.
#include <iostream>

// A Box owns an int on the heap: it takes it with new as it is made, and
// gives it back with delete as it is destroyed.
class Box {
public:
    int* p;

    explicit Box(int x) : p(new int(x)) {}

    Box(const Box& other) {
        p = new int;
        *p = *other.p;
    }

    Box& operator=(const Box& other) {
        delete p;
        p = new int(*other.p);
        return *this;
    }

    ~Box() {
        std::cout << "GOODBYE from a Box" << std::endl;
        delete p;
    }
};

// Takes its Box by value.
void print(Box b) {
    std::cout << "The Box holds " << *b.p << std::endl;
}

int main() {
    Box a(1);
    print(a);
    Box b(2);
    b = a;
    *a.p = 3;
    print(a);
    print(b);
    return 0;
}
