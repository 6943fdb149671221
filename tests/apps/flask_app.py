"""A Flask app that knows nothing of zel_sdk: its views are measured only
through ``--include``, though Flask's route table holds them."""

from flask import Flask

app = Flask(__name__)


@app.route("/ping")
def ping():
    return "pong"


@app.route("/")
def index():
    return "index"


@app.route("/items/<int:n>")
def item(n):
    return "item %d" % n


def make_view(word):
    def view():
        return word

    return view


app.add_url_rule("/word", "word", make_view("hello"))
