// app_messages: being written.
