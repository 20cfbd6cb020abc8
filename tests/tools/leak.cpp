// Two objects of one class on the heap: a member function of the first
// changes the second through a pointer, and each object says goodbye,
// showing the value it holds, when it is destroyed.
#include <iostream>

class Number {
public:
    int val;

    explicit Number(int x) : val(x) {}

    // Inside a member function, `val` is this object's field and `n->val`
    // is the field of the object that `n` points to. Because swap is given
    // the other object's address rather than a copy of it, what it writes
    // through `n` changes that object itself, and the caller sees the change.
    void swap(Number* n) {
        int temp = n->val;
        n->val = val;
        val = temp;
    }

    // Runs whenever the object is destroyed: for an object on the heap, that
    // is at its delete, just before its storage is returned. The line shows
    // whatever the object holds at that moment.
    ~Number() {
        std::cout << "GOODBYE from the Number with val = " << val << std::endl;
    }
};

int main() {
    Number* Aptr = new Number(1);
    Number* Bptr = new Number(2);

    // A changes B through the pointer: now A holds 2 and B holds 1.
    Aptr->swap(Bptr);

    std::cout << "The final value of A is " << Aptr->val << std::endl;
    std::cout << "The final value of B is " << Bptr->val << std::endl;

    // Heap objects live until they are deleted, so the farewell lines come
    // in the order of these deletes: A's (2) first, then B's (1).
    delete Aptr;

    // Output that never arrived (a full disk, a closed standard output)
    // must not pass for success. The stream remembers any failed write; flushing
    // first hands over whatever text is still buffered, so that its failure
    // is seen too. lesson/output.md tells the whole story.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "swap_demo: cannot write to standard output" << std::endl;
        return 1;
    }
    return 0;
}
