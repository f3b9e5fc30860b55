"""Argument binding: the message forms and the order in which they are checked."""

import pytest

from wevra import Custom, Div, Fragment, InlineStyle, Raw, render


@pytest.mark.parametrize("call, message", [
    (lambda: render(), "render() missing 1 required positional argument: 'obj'"),
    (lambda: render(Div(), Div()), "render() takes 1 positional arguments but 2 were given"),
    (lambda: render(Div(), obj=Div()), "render() got multiple values for argument 'obj'"),
    (lambda: render(x=1), "render() got an unexpected keyword argument 'x'"),
    (lambda: Custom(), "Custom() missing 1 required positional argument: 'tag'"),
    (lambda: Custom("x", tag="y"), "Custom() got multiple values for argument 'tag'"),
    (lambda: Custom("x", id="y"), "Custom() got an unexpected keyword argument 'id'"),
    (lambda: Div(id="main"), "Div() got an unexpected keyword argument 'id'"),
    (lambda: Fragment(x=1), "Fragment.__new__() got an unexpected keyword argument 'x'"),
    (lambda: Raw(), "Raw.__new__() missing 1 required positional argument: 'text'"),
    (lambda: Raw("a", "b"), "Raw.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: Raw("a", text="b"), "Raw.__new__() got multiple values for argument 'text'"),
    (lambda: Raw(**{"\udc80": 1}), "Raw.__new__() got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    # A NUL does not end the name: the message must not name a valid parameter.
    (lambda: Raw(**{"text\0": "v"}), "Raw.__new__() got an unexpected keyword argument 'text\0'"),
    (lambda: Div().id(**{"value\0x": "v"}), "Element.id() got an unexpected keyword argument 'value\0x'"),
    (lambda: InlineStyle().color(**{"v\0": "v"}),
     "InlineStyle.color() got an unexpected keyword argument 'v\0'"),
    (lambda: Div(**{"a\0b": 1}), "Div() got an unexpected keyword argument 'a\0b'"),
])
def test_argument_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_surplus_positionals_are_reported_before_keywords():
    with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given"):
        render(1, 2, bogus=3)


def test_keywords_are_checked_in_call_order():
    with pytest.raises(TypeError, match="unexpected keyword argument 'a'"):
        Custom("x", a=1, tag="y")
    with pytest.raises(TypeError, match="multiple values for argument 'tag'"):
        Custom("x", tag="y", a=1)


@pytest.mark.parametrize("value, message", [
    (5, "argument 'tag': 'int' object is not an instance of 'str'"),
    (None, "argument 'tag': 'None' is not an instance of 'str'"),
    (b"x", "argument 'tag': 'bytes' object is not an instance of 'str'"),
])
def test_wrong_type_message_and_exception_chain(value, message):
    with pytest.raises(TypeError) as info:
        Custom(value)
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_wrong_type_names_the_qualified_type():
    class Inner:
        pass

    with pytest.raises(TypeError, match=r"'test_wrong_type_names_the_qualified_type\.<locals>\.Inner' object"):
        Raw(Inner())
    Inner.__qualname__ = "in\0ner\udc80"
    with pytest.raises(TypeError) as info:
        Raw(Inner())
    assert str(info.value) == "argument 'text': 'in\0ner\ufffd\ufffd\ufffd' object is not an instance of 'str'"


def test_keyword_arguments_bind_by_name():
    assert render(obj=Custom(tag="p")) == "<p></p>"
    assert Raw(text="<i>").__html__() == "<i>"
